// Copying an image as cheaply as the file system allows: a reflink where it
// is supported, else a sparse copy; built beside the target and renamed
// over it, so the target is never seen half written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace tolvane::disk {

enum class CopyMethod { reflink, sparse };

// "reflink" or "sparse", as the caller is told.
std::string_view method_name(CopyMethod method);

// The unit of the sparse copy's hole detection: every all-zero piece of this
// size is left a hole (it is read in smaller slices).
inline constexpr std::size_t sparse_copy_buffer_size = 1 << 20;

IoResult<CopyMethod> clone_or_sparse_copy(const std::string& source, const std::string& target);

// ".tmp-{pid}-{ns}": the temporary name's suffix that the form above gives,
// never the same twice in one process.
std::string unique_temp_suffix();

// The same with the temporary name's suffix given; the form above makes one
// unique to the call. A file that already stands at that name fails the call.
IoResult<CopyMethod> clone_or_sparse_copy(const std::string& source, const std::string& target,
                                          const std::string& temp_suffix);

// Copies the first `size` bytes of `from` to the empty file `to`, both at
// their start, leaving every all-zero piece a hole; `to` is made `size` long
// first. A source whose file system cannot tell where its holes are (EINVAL
// from SEEK_DATA) is read whole.
// A source that grows is cut at `size`; one that ends before it fails the
// copy ("source shrank during the copy from {size} to {bytes} bytes").
IoResult<void> sparse_copy(int from, int to, std::uint64_t size);

}  // namespace tolvane::disk
