// Decompressing a zstd image into a sparse file: every all-zero piece of the
// output becomes a hole, and the result is renamed over the target.
#pragma once

#include <cstdint>
#include <string>

#include "common/io_error.h"

namespace tolvane::disk {

inline constexpr std::uint64_t default_chunk_size = 1 << 20;

// `chunk_size` is the size of the output buffer: the longest piece written
// at once and the unit of hole detection.
IoResult<void> decompress_zstd_sparse(const std::string& source, const std::string& target,
                                      std::uint64_t chunk_size);

}  // namespace tolvane::disk
