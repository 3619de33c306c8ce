#include "disk/decompress.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/os_error.h"
#include "disk/file_io.h"
#include "disk/paths.h"
#include "disk/temp_claim.h"
#include "disk/zstd_decoder.h"

namespace tolvane::disk {
namespace {

struct FreeBuffer {
  void operator()(std::byte* bytes) const { std::free(bytes); }
};
using OutputBuffer = std::unique_ptr<std::byte[], FreeBuffer>;

// chunk_size comes from the caller unchecked, so a size the allocator
// refuses is an ordinary error of the call, not an out-of-memory crash.
IoResult<OutputBuffer> allocate_output(std::uint64_t chunk_size) {
  void* bytes = nullptr;
  if (chunk_size <= SIZE_MAX) bytes = std::calloc(static_cast<std::size_t>(chunk_size), 1);
  if (bytes == nullptr) {
    return io_failure(fmt::format("cannot allocate an output buffer of chunk_size {} bytes: {}", chunk_size,
                                  os_error_text(ENOMEM)));
  }
  return OutputBuffer(static_cast<std::byte*>(bytes));
}

IoResult<ZstdDecoder> open_decoder(const std::string& source) {
  auto fd = open_file(source, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return ZstdDecoder::create(std::move(*fd));
}

// Emptying the temporary file would destroy a source that is that very file
// (by its name or another link to it), before a byte of it was read.
IoResult<void> refuse_source_at_temp(int source_fd, const std::string& source, const std::string& temp) {
  if (auto ok = check_path(temp); !ok) return ok;
  struct stat read_from {};
  struct stat named {};
  if (::fstat(source_fd, &read_from) != 0) return last_os_error();
  if (::lstat(temp.c_str(), &named) != 0) return {};
  if (read_from.st_dev != named.st_dev || read_from.st_ino != named.st_ino) return {};
  return io_failure(fmt::format("source {} is the same file as the temporary file {}", source, temp));
}

IoResult<void> decode_into(ZstdDecoder& decoder, ClaimedTemp& temp, std::uint64_t chunk_size) {
  auto buffer = allocate_output(chunk_size);
  if (!buffer) return std::unexpected(buffer.error());
  const std::span<std::byte> out(buffer->get(), static_cast<std::size_t>(chunk_size));
  std::uint64_t total = 0;
  for (;;) {
    auto placed = decoder.read(out);
    if (!placed) return std::unexpected(placed.error());
    if (*placed == 0) break;
    if (auto ok = write_sparse_chunk(temp.fd(), out.first(*placed)); !ok) return ok;
    total += *placed;
  }
  // Trailing zero pieces were skipped, not written: the length comes from here.
  return truncate_fd(temp.fd(), total);
}

}  // namespace

IoResult<void> decompress_zstd_sparse(const std::string& source, const std::string& target,
                                      std::uint64_t chunk_size) {
  if (chunk_size == 0) return io_failure("chunk_size must be greater than zero");
  if (auto ok = create_parent_dirs(target); !ok) return ok;
  const auto temp_path = sibling_temp_path(target, ".tmp");
  if (!temp_path) return std::unexpected(temp_path.error());

  auto decoder = open_decoder(source);
  if (!decoder) {
    remove_unowned_temp(*temp_path);
    return std::unexpected(decoder.error());
  }
  if (auto ok = refuse_source_at_temp(decoder->source_fd(), source, *temp_path); !ok) return ok;
  auto temp = claim_temp(*temp_path, target);
  if (!temp) return std::unexpected(temp.error());
  if (auto ok = decode_into(*decoder, *temp, chunk_size); !ok) return ok;
  return temp->commit(target);
}

}  // namespace tolvane::disk
