#include "disk/chunk_queue.h"

#include <utility>

namespace tolvane::disk {

std::vector<ChunkBuffer> allocate_chunks(std::uint64_t size, std::size_t count) {
  std::vector<ChunkBuffer> buffers;
  if (size > SIZE_MAX) return buffers;
  while (buffers.size() < count) {
    void* bytes = std::calloc(static_cast<std::size_t>(size), 1);
    if (bytes == nullptr) break;
    buffers.emplace_back(static_cast<std::byte*>(bytes));
  }
  return buffers;
}

std::vector<std::span<std::byte>> ring_of(const std::vector<ChunkBuffer>& buffers, std::uint64_t size) {
  std::vector<std::span<std::byte>> ring;
  for (const auto& bytes : buffers) ring.emplace_back(bytes.get(), static_cast<std::size_t>(size));
  return ring;
}

ChunkQueue::ChunkQueue(std::vector<std::span<std::byte>> buffers)
    : buffers_(std::move(buffers)), lengths_(buffers_.size()) {}

std::optional<std::span<std::byte>> ChunkQueue::free_buffer() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failure_ || made_ - written_ < buffers_.size(); });
  if (failure_) return std::nullopt;
  return buffers_[made_ % buffers_.size()];
}

void ChunkQueue::push(std::size_t length) {
  {
    std::lock_guard lock(mutex_);
    lengths_[made_ % buffers_.size()] = length;
    ++made_;
  }
  changed_.notify_all();
}

void ChunkQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<std::span<const std::byte>> ChunkQueue::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || written_ < made_; });
  if (written_ == made_) return std::nullopt;
  const std::size_t slot = written_ % buffers_.size();
  return std::span<const std::byte>(buffers_[slot].first(lengths_[slot]));
}

void ChunkQueue::done() {
  {
    std::lock_guard lock(mutex_);
    ++written_;
  }
  changed_.notify_all();
}

void ChunkQueue::fail(IoError error) {
  {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  changed_.notify_all();
}

}  // namespace tolvane::disk
