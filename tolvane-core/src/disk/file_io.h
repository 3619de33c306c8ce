// Thin system-call wrappers over paths held as std::string. A path that holds
// a NUL byte cannot reach the kernel; every wrapper refuses it with the same
// text, at the first call that would pass it on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "common/fd.h"
#include "common/io_error.h"

namespace tolvane::disk {

inline constexpr const char* nul_in_path_text = "file name contained an unexpected NUL byte";

// Fails with the NUL text when `path` cannot be handed to the kernel.
IoResult<void> check_path(const std::string& path);

// open(2), always close-on-exec; `mode` matters only with O_CREAT.
IoResult<UniqueFd> open_file(const std::string& path, int flags, mode_t mode = 0666);
// fchmod(2), repeated when a signal interrupts it.
IoResult<void> chmod_fd(int fd, mode_t mode);
IoResult<void> rename_path(const std::string& from, const std::string& to);
// unlink(2) whose result nobody needs: the clean-up after a failure.
void unlink_quietly(const std::string& path);
// ftruncate(2), repeated when a signal interrupts it.
IoResult<void> truncate_fd(int fd, std::uint64_t length);

// Writes every byte at the current position, in slices of at most 256 KiB.
IoResult<void> write_slices(int fd, std::span<const std::byte> bytes);

// Writes `piece` at the current position, or, when it is all zeros, only
// moves the position past it so that the file system can leave a hole.
// Trailing zero pieces do not extend the file, so whoever writes this way
// gives the file its full length itself. True when the piece was written.
IoResult<bool> write_sparse_chunk(int fd, std::span<const std::byte> piece);

bool is_all_zero(std::span<const std::byte> bytes);

// Whether two stat results show one file: the same device and inode.
bool same_file(const struct stat& a, const struct stat& b);

}  // namespace tolvane::disk

namespace tolvane::disk {

// Removes a temporary file when the scope is left, unless it was renamed
// into place (disarm).
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  TempFileGuard& operator=(TempFileGuard&&) = delete;
  ~TempFileGuard() {
    if (armed_) unlink_quietly(path_);
  }

  void disarm() { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

}  // namespace tolvane::disk
