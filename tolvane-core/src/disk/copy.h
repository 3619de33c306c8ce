// Copying an image as cheaply as the file system allows: a reflink where it
// is supported, else a sparse copy; built beside the target and renamed
// over it, so the target is never seen half written.
#pragma once

#include <string>
#include <string_view>

#include "common/io_error.h"

namespace tolvane::disk {

enum class CopyMethod { reflink, sparse };

// "reflink" or "sparse", as the caller is told.
std::string_view method_name(CopyMethod method);

// The read buffer of the sparse copy and the unit of its hole detection.
inline constexpr std::size_t sparse_copy_buffer_size = 1 << 20;

IoResult<CopyMethod> clone_or_sparse_copy(const std::string& source, const std::string& target);

}  // namespace tolvane::disk
