#include "disk/temp_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tolvane::disk {
namespace {

enum class Standing { nothing, file, other };

IoResult<Standing> look_at(const std::string& temp) {
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? Standing::file : Standing::other;
  if (errno == ENOENT) return Standing::nothing;
  return last_os_error();
}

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
  return S_ISREG(held.st_mode) && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// What one look at the name came to: the regular file there, opened and
// locked; nothing there (when nothing was to be created); a file that a
// running call holds; or a name that changed under the look, so that the
// caller looks again.
struct Take {
  enum class State { held, absent, busy, changed } state;
  UniqueFd fd{};
  off_t size = 0;
};

// Removes what stands at the name, so that the caller looks again.
IoResult<Take> removed(const std::string& temp) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return last_os_error();
  return Take{Take::State::changed};
}

// An open that fails because the name no longer holds what was seen (a
// link where the file was, a file where there was nothing) is no error of
// the call: the name changed.
IoResult<Take> open_and_lock(const std::string& temp, Standing seen, int flags) {
  UniqueFd fd(::open(temp.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) {
    const int code = errno;
    const auto now = look_at(temp);
    if (now && *now != seen) return Take{Take::State::changed};
    return std::unexpected(IoError::os(code));
  }
  switch (lock_exclusive(fd.get())) {
    case Lock::busy:
      return Take{Take::State::busy};
    case Lock::failed:
      return last_os_error();
    case Lock::taken:
      break;
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return last_os_error();
  if (!still_named(held, temp)) return Take{Take::State::changed};
  // Emptying a file that has another name would change what that name
  // shows, and a file of another owner would stay theirs as the target:
  // either goes like a link does.
  if (held.st_nlink != 1 || held.st_uid != ::geteuid()) return removed(temp);
  return Take{Take::State::held, std::move(fd), held.st_size};
}

// One look at the name and the step the header's rule gives for what
// stands there. `flags` as for open(2); with O_CREAT a missing file is
// created, exclusively.
IoResult<Take> take(const std::string& temp, int flags) {
  const auto seen = look_at(temp);
  if (!seen) return std::unexpected(seen.error());
  switch (*seen) {
    case Standing::nothing:
      if ((flags & O_CREAT) == 0) return Take{Take::State::absent};
      return open_and_lock(temp, *seen, flags | O_EXCL);
    case Standing::file:
      return open_and_lock(temp, *seen, flags & ~O_CREAT);
    case Standing::other:
      break;
  }
  return removed(temp);
}

// A call that keeps losing the race would otherwise loop; a handful of
// attempts is far beyond what two honest callers produce.
constexpr int take_attempts = 16;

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
  if (auto ok = check_path(temp); !ok) return std::unexpected(ok.error());
  for (int attempt = 0; attempt < take_attempts; ++attempt) {
    auto taken = take(temp, O_WRONLY | O_CREAT);
    if (!taken) return std::unexpected(taken.error());
    if (taken->state == Take::State::busy) return in_use(temp, target);
    if (taken->state != Take::State::held) continue;
    ClaimedTemp claimed(std::move(taken->fd), temp);
    // Only a leftover needs emptying. Truncating a new empty file would make
    // ext4 (auto_da_alloc) start writing the whole output back on close.
    if (taken->size != 0) {
      if (auto ok = truncate_fd(claimed.fd(), 0); !ok) return std::unexpected(ok.error());
    }
    return claimed;
  }
  return in_use(temp, target);
}

void remove_unowned_temp(const std::string& temp) {
  if (!check_path(temp)) return;
  for (int attempt = 0; attempt < take_attempts; ++attempt) {
    const auto taken = take(temp, O_RDONLY);
    if (!taken || taken->state == Take::State::absent || taken->state == Take::State::busy) return;
    if (taken->state == Take::State::held) {
      ::unlink(temp.c_str());
      return;
    }
  }
}

}  // namespace tolvane::disk
