// Decompressing a zstd image into a sparse file: every all-zero piece of the
// output becomes a hole, and the result is renamed over the target.
#pragma once

#include <cstdint>
#include <string>

#include "common/io_error.h"

namespace tolvane::disk {

inline constexpr std::uint64_t default_chunk_size = 1 << 20;

// `chunk_size` is the size of each output buffer: the longest piece written
// at once and the unit of hole detection. Pieces of 64 KiB to 16 MiB are
// written by a second thread of the call's own while the next are decoded,
// through up to four such buffers; the thread ends before the call returns.
IoResult<void> decompress_zstd_sparse(const std::string& source, const std::string& target,
                                      std::uint64_t chunk_size);

}  // namespace tolvane::disk
