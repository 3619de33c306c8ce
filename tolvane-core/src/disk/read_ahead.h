// Reading a regular file ahead of the decoder, on a thread of its own: the
// copy out of the page cache then no longer adds to the decoding, which
// bounds how fast a decompression can go. Only a regular file on a disk or
// memory file system is read so: a read from it never waits for an event,
// so nothing a caller sees changes but the speed. The ring holds a few MiB at the most.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/io_error.h"
#include "disk/chunk_queue.h"

namespace tolvane::disk {

class ReadAhead {
 public:
  // Starts reading `fd` from its current offset; nullptr when the file is
  // no regular file, lies on a file system that is not known to hold its
  // data (/proc, sysfs, FUSE, NFS), or no buffer or thread can be had, and the
  // caller reads itself. The descriptor must outlive the ReadAhead.
  static std::unique_ptr<ReadAhead> start(int fd);

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops the reader and waits for it.
  ~ReadAhead();

  // The next bytes of the file, as one read(2) gave them; empty at its end.
  // They stay valid until the next call.
  IoResult<std::span<const std::byte>> next();

 private:
  ReadAhead(int fd, std::vector<ChunkBuffer> owned);
  void run();

  int fd_;
  std::vector<ChunkBuffer> owned_;
  ChunkQueue queue_;
  std::optional<IoError> read_failure_;  // written before the queue closes
  bool holding_ = false;
  std::thread reader_;
};

}  // namespace tolvane::disk
