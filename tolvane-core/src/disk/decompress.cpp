#include "disk/decompress.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>
#include <vector>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/io.h"
#include "common/os_error.h"
#include "disk/file_io.h"
#include "disk/paths.h"
#include "disk/chunk_queue.h"
#include "disk/quiet_thread.h"
#include "disk/temp_claim.h"
#include "disk/zstd_decoder.h"

namespace tolvane::disk {
namespace {

// O_NOCTTY: a terminal given as the source must not become the controlling
// terminal of a caller that leads a session without one.
IoResult<ZstdDecoder> open_decoder(const std::string& source) {
  auto fd = open_file(source, O_RDONLY | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  return ZstdDecoder::create(std::move(*fd));
}

// The source must survive the call: emptying the temporary file would
// destroy a source that is that very file (by its name or another link to
// it) before a byte of it was read, and the rename would replace a source
// that is the target. The target is judged as the name reads, links
// followed: a link to the source counts as the source, as the name is what
// the caller asked for.
IoResult<void> refuse_writing_over_source(int source_fd, const std::string& source, const std::string& temp,
                                          const std::string& target) {
  if (auto ok = check_path(temp); !ok) return ok;
  if (auto ok = check_path(target); !ok) return ok;
  struct stat read_from {};
  if (::fstat(source_fd, &read_from) != 0) return last_os_error();
  struct stat named {};
  if (::lstat(temp.c_str(), &named) == 0 && same_file(read_from, named)) {
    return io_failure(fmt::format("source {} is the same file as the temporary file {}", source, temp));
  }
  if (::stat(target.c_str(), &named) == 0 && same_file(read_from, named)) {
    return io_failure(fmt::format("source {} is the same file as the target {}", source, target));
  }
  return {};
}

// The pieces go out as write_sparse_chunk writes them. The image's size is
// known only at the end, so writes extend the file, and XFS gives each
// extending write speculative blocks past the end, which a run of skipped
// zero pieces would then keep allocated inside the image. So each such run
// is punched out once the file reaches past it (whole blocks only: the
// partial ones hold data). A file system that cannot punch holes keeps what
// it allocated; the content is the same.
class SparseOutput {
 public:
  explicit SparseOutput(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_blksize > 0) block_ = static_cast<std::uint64_t>(st.st_blksize);
  }

  IoResult<void> put(std::span<const std::byte> piece) {
    const auto written = write_sparse_chunk(fd_, piece);
    if (!written) return std::unexpected(written.error());
    if (!*written && !in_hole_) {
      in_hole_ = true;
      hole_start_ = total_;
    } else if (*written && in_hole_) {
      punch(hole_start_, total_);
      in_hole_ = false;
    }
    total_ += piece.size();
    return {};
  }

  // Trailing zero pieces were skipped, not written, so the file may still
  // be short of its length. A size set by ftruncate makes XFS first write
  // back every dirty byte of the file and wait for it (even when the size
  // stays), which took longer than the whole decoding; a write past the end
  // does not. So a short file gets its last byte, a zero, written, and that
  // block punched out with the rest of the trailing run; only a file longer
  // than its content (grown by someone else) is cut with ftruncate.
  IoResult<void> finish() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_os_error();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < total_) {
      if (::lseek(fd_, static_cast<off_t>(total_ - 1), SEEK_SET) < 0) return last_os_error();
      if (auto ok = write_all(fd_, std::string_view("\0", 1)); !ok) return ok;
    } else if (size > total_) {
      if (auto ok = truncate_fd(fd_, total_); !ok) return ok;
    }
    // Past the end there are only zeros too: the last block goes even when
    // the length ends inside it.
    if (in_hole_) punch(hole_start_, total_ + block_ - 1);
    return {};
  }

 private:
  void punch(std::uint64_t start, std::uint64_t end) const {
    const std::uint64_t first = (start + block_ - 1) / block_ * block_;
    const std::uint64_t last = end / block_ * block_;
    if (first >= last) return;
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first),
                static_cast<off_t>(last - first));
  }

  int fd_;
  std::uint64_t block_ = 4096;
  std::uint64_t total_ = 0;
  std::uint64_t hole_start_ = 0;
  bool in_hole_ = false;
};

// Decoding and writing each take about as long as the other, so a second
// thread writes the pieces while the calling thread decodes the next ones
// (a pipe's input is read on the calling thread, so a signal still
// interrupts that read as it did). Pieces smaller than this cost more to hand
// over than the overlap saves, and pieces larger than the other bound would
// make the buffers too large: those are written by the decoding thread.
constexpr std::uint64_t smallest_handed_piece = 64 * 1024;
constexpr std::uint64_t largest_handed_piece = 16 << 20;
// The buffers in flight, in all, as far as two of them allow. The writes
// into the page cache come in bursts; with 4 MiB the decoder waited for a
// free buffer often enough to lose 5-10% on a 1 GiB image.
constexpr std::uint64_t handed_bytes = 8 << 20;
constexpr std::uint64_t most_handed_buffers = 8;

std::size_t buffers_for(std::uint64_t chunk_size) {
  if (chunk_size < smallest_handed_piece || chunk_size > largest_handed_piece) return 1;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(handed_bytes / chunk_size, 2, most_handed_buffers));
}

IoResult<void> decode_inline(ZstdDecoder& decoder, std::span<std::byte> out, SparseOutput& output) {
  for (;;) {
    auto placed = decoder.read(out);
    if (!placed) return std::unexpected(placed.error());
    if (*placed == 0) return {};
    if (auto ok = output.put(out.first(*placed)); !ok) return ok;
  }
}

void write_pieces(ChunkQueue& queue, SparseOutput& output) {
  while (const auto piece = queue.next()) {
    if (auto ok = output.put(*piece); !ok) return queue.fail(ok.error());
    queue.done();
  }
}

std::optional<std::thread> start_writer(ChunkQueue& queue, SparseOutput& output) {
  return start_quiet_thread([&queue, &output] { write_pieces(queue, output); });
}

// Ends the queue and waits for the writer on every way out of the caller.
class WriterJoin {
 public:
  WriterJoin(ChunkQueue& queue, std::thread& writer) : queue_(queue), writer_(writer) {}
  WriterJoin(const WriterJoin&) = delete;
  WriterJoin& operator=(const WriterJoin&) = delete;
  ~WriterJoin() { join(); }

  void join() {
    if (!writer_.joinable()) return;
    queue_.close();
    writer_.join();
  }

 private:
  ChunkQueue& queue_;
  std::thread& writer_;
};

// The pieces and their order are those of decode_inline, and so is the
// error: the writer's failure came with an earlier piece than a failure of
// the decoder, which stops at the writer's first one.
IoResult<void> decode_handing_over(ZstdDecoder& decoder, std::vector<std::span<std::byte>> buffers,
                                   SparseOutput& output) {
  const std::span<std::byte> first = buffers.front();
  ChunkQueue queue(std::move(buffers));
  auto writer = start_writer(queue, output);
  if (!writer) return decode_inline(decoder, first, output);
  WriterJoin joined(queue, *writer);
  std::optional<IoError> decoding_failure;
  while (const auto out = queue.free_buffer()) {
    auto placed = decoder.read(*out);
    if (!placed) {
      decoding_failure = placed.error();
      break;
    }
    if (*placed == 0) break;
    queue.push(*placed);
  }
  joined.join();
  if (queue.failure()) return std::unexpected(*queue.failure());
  if (decoding_failure) return std::unexpected(*decoding_failure);
  return {};
}

IoResult<void> decode_into(ZstdDecoder& decoder, ClaimedTemp& temp, std::uint64_t chunk_size) {
  // chunk_size comes from the caller unchecked. More than one buffer only as
  // the allocator gives them; with one, there is no writer.
  const auto owned = allocate_chunks(chunk_size, buffers_for(chunk_size));
  if (owned.empty()) {
    return io_failure(fmt::format("cannot allocate an output buffer of chunk_size {} bytes: {}", chunk_size,
                                  os_error_text(ENOMEM)));
  }
  const auto buffers = ring_of(owned, chunk_size);
  SparseOutput output(temp.fd());
  const auto decoded =
      buffers.size() == 1 ? decode_inline(decoder, buffers.front(), output) : decode_handing_over(decoder, buffers, output);
  if (!decoded) return decoded;
  return output.finish();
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
  if (auto ok = refuse_writing_over_source(decoder->source_fd(), source, *temp_path, target); !ok) return ok;
  auto temp = claim_temp(*temp_path, target);
  if (!temp) return std::unexpected(temp.error());
  decoder->read_ahead();
  if (auto ok = decode_into(*decoder, *temp, chunk_size); !ok) return ok;
  return temp->commit(target);
}

}  // namespace tolvane::disk
