#include "disk/temp_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace tolvane::disk {
namespace {

enum class Lock { taken, busy, failed };

Lock lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Lock::busy;
    if (errno != EINTR) return Lock::failed;
  }
  return Lock::taken;
}

// The owner of a lock may rename its file over the target or remove it
// between our open and our lock; then the lock is on a file that no longer
// stands at `path`.
bool still_named(const struct stat& held, const std::string& path) {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A call that keeps losing the race would otherwise loop; a handful of
// attempts is far beyond what two honest callers produce.
constexpr int claim_attempts = 16;

std::unexpected<IoError> in_use(const std::string& temp, const std::string& target) {
  return io_failure(fmt::format("another decompression into {} is running: its temporary file {} is locked",
                                target, temp));
}

}  // namespace

IoResult<void> ClaimedTemp::commit(const std::string& target) {
  if (auto ok = rename_path(guard_.path(), target); !ok) return ok;
  guard_.disarm();
  return {};
}

IoResult<ClaimedTemp> claim_temp(const std::string& temp, const std::string& target) {
  for (int attempt = 0; attempt < claim_attempts; ++attempt) {
    // No O_TRUNC: the file may belong to another call until the lock says otherwise.
    auto fd = open_file(temp, O_WRONLY | O_CREAT);
    if (!fd) {
      // Whatever stands at the name and refuses to be written (a socket, a
      // loop of links) would fail every later call too; it goes like any
      // other leftover, unless a running call owns it.
      remove_unowned_temp(temp);
      return std::unexpected(fd.error());
    }
    switch (lock_exclusive(fd->get())) {
      case Lock::busy:
        return in_use(temp, target);
      case Lock::failed:
        return last_os_error();
      case Lock::taken:
        break;
    }
    struct stat held {};
    if (::fstat(fd->get(), &held) != 0) return last_os_error();
    if (!still_named(held, temp)) continue;
    ClaimedTemp claimed(std::move(*fd), temp);
    // Only a leftover needs emptying. Truncating a new empty file would make
    // ext4 (auto_da_alloc) start writing the whole output back on close.
    if (held.st_size != 0) {
      if (auto ok = truncate_fd(claimed.fd(), 0); !ok) return std::unexpected(ok.error());
    }
    return claimed;
  }
  return in_use(temp, target);
}

void remove_unowned_temp(const std::string& temp) {
  if (!check_path(temp)) return;
  UniqueFd fd(::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // Nothing to lock: nothing is there, or a dangling link, a loop of links
    // or a socket, none of which a call can be writing through. Any other
    // refusal (no descriptor left, no permission) leaves the name alone.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) ::unlink(temp.c_str());
    return;
  }
  struct stat held {};
  if (lock_exclusive(fd.get()) != Lock::taken || ::fstat(fd.get(), &held) != 0 || !still_named(held, temp)) return;
  ::unlink(temp.c_str());
}

}  // namespace tolvane::disk
