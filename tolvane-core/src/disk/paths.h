// Where the disk helpers put their temporary file: beside the target, in the
// target's directory, which is created first when it is missing.
#pragma once

#include <optional>
#include <string>

#include "common/io_error.h"

namespace tolvane::disk {

// The directory part of `path`, or nullopt when it has none ("" and "/").
// A single relative component has the empty parent. Repeated and trailing
// '/' and inner "." components do not count as components.
std::optional<std::string> parent_of(const std::string& path);

// Creates the parent of `target` with every missing ancestor (mode 0777 less
// the umask). Directories that exist already are fine.
IoResult<void> create_parent_dirs(const std::string& target);

// The target's own name with `suffix` appended, in the target's directory:
// "img//disk.img" and ".tmp" give "img/disk.img.tmp".
IoResult<std::string> sibling_temp_path(const std::string& target, const std::string& suffix);

}  // namespace tolvane::disk
