#include "disk/read_ahead.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "disk/quiet_thread.h"

namespace tolvane::disk {
namespace {

// A few reads of the size the decoder asks for itself, rounded up.
constexpr std::size_t read_size = 256 * 1024;
constexpr std::size_t read_buffers = 4;

// File systems whose reads copy stored data and so never wait for an event:
// a read from /proc/kmsg, a tracefs pipe or a FUSE file can wait without
// end, and on the reader, which blocks signals, not even Ctrl-C would end
// it. Any other file system is read by the caller, where a signal does.
bool holds_stored_data(int fd) {
  constexpr std::array<decltype(statfs::f_type), 7> stored{EXT4_SUPER_MAGIC,      XFS_SUPER_MAGIC,   BTRFS_SUPER_MAGIC,
                                                           TMPFS_MAGIC,           F2FS_SUPER_MAGIC,  SQUASHFS_MAGIC,
                                                           OVERLAYFS_SUPER_MAGIC};
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && std::find(stored.begin(), stored.end(), fs.f_type) != stored.end();
}

}  // namespace

ReadAhead::ReadAhead(int fd, std::vector<ChunkBuffer> owned)
    : fd_(fd), owned_(std::move(owned)), queue_(ring_of(owned_, read_size)) {}

std::unique_ptr<ReadAhead> ReadAhead::start(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !holds_stored_data(fd)) return nullptr;
  auto owned = allocate_chunks(read_size, read_buffers);
  if (owned.empty()) return nullptr;
  std::unique_ptr<ReadAhead> ahead(new ReadAhead(fd, std::move(owned)));
  auto reader = start_quiet_thread([raw = ahead.get()] { raw->run(); });
  if (!reader) return nullptr;
  ahead->reader_ = std::move(*reader);
  return ahead;
}

// The decoder's stop (a failure, or the end of the call) reaches the reader
// as a failure of the queue, at its next buffer.
ReadAhead::~ReadAhead() {
  queue_.fail(IoError::message("read-ahead stopped"));
  if (reader_.joinable()) reader_.join();
}

void ReadAhead::run() {
  while (const auto buffer = queue_.free_buffer()) {
    const ssize_t got = ::read(fd_, buffer->data(), buffer->size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read_failure_ = last_os_error().error();
    if (got <= 0) return queue_.close();
    queue_.push(static_cast<std::size_t>(got));
  }
}

IoResult<std::span<const std::byte>> ReadAhead::next() {
  if (holding_) queue_.done();
  holding_ = false;
  const auto piece = queue_.next();
  if (!piece) {
    if (read_failure_) return std::unexpected(*read_failure_);
    return std::span<const std::byte>();
  }
  holding_ = true;
  return *piece;
}

}  // namespace tolvane::disk
