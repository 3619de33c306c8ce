// Pieces of output handed from the thread that makes them to one that
// writes them, through a fixed ring of buffers: the maker fills a free
// buffer while the writer empties the one before it, and neither ever holds
// more than the ring. The writer's first failure stops the maker at its next
// piece.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/io_error.h"

namespace tolvane::disk {

struct FreeChunk {
  void operator()(std::byte* bytes) const { std::free(bytes); }
};
using ChunkBuffer = std::unique_ptr<std::byte[], FreeChunk>;

// Up to `count` zeroed buffers of `size` bytes each, as many as the
// allocator gives (none when it refuses the first): a size that comes from
// a caller is then an ordinary error, not an out-of-memory crash, and a ring
// makes do with fewer buffers.
std::vector<ChunkBuffer> allocate_chunks(std::uint64_t size, std::size_t count);

// The buffers, each `size` bytes, as a ChunkQueue's ring.
std::vector<std::span<std::byte>> ring_of(const std::vector<ChunkBuffer>& buffers, std::uint64_t size);

class ChunkQueue {
 public:
  // The ring: every buffer of the same size, at least one.
  explicit ChunkQueue(std::vector<std::span<std::byte>> buffers);

  // The maker's side. The next buffer to fill, once the writer has emptied
  // it; nullopt once the writer has failed.
  std::optional<std::span<std::byte>> free_buffer();
  // Hands over the first `length` bytes of the buffer free_buffer gave.
  void push(std::size_t length);
  // No more pieces: the writer writes those handed over, then stops.
  void close();

  // The writer's side. The next piece, waiting for it; nullopt once the
  // queue is closed and every piece was taken.
  std::optional<std::span<const std::byte>> next();
  // The piece next() gave has been written; its buffer is free again.
  void done();
  // The piece could not be written: the maker stops, and the error is the
  // call's.
  void fail(IoError error);

  // The writer's failure, if any; read after the writer has stopped.
  const std::optional<IoError>& failure() const { return failure_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::span<std::byte>> buffers_;
  std::vector<std::size_t> lengths_;
  std::size_t made_ = 0;     // pieces handed over
  std::size_t written_ = 0;  // pieces written
  bool closed_ = false;
  std::optional<IoError> failure_;
};

}  // namespace tolvane::disk
