#include "disk/temp_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/io_time.h"
#include "disk/file_io.h"
#include "disk/lock_table.h"
#include "disk/paths.h"
#include "disk/step_hook.h"

namespace tolvane::disk {
namespace {

enum class Lock { taken, busy, failed };

// How a call stands to its folder's lock: it holds it; the folder cannot be
// locked (not opened, no flock), so no call holds it; or some other process
// kept it past `folder_lock_patience`.
enum class Folder { locked, unlockable, kept_elsewhere };

Lock lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Lock::busy;
    if (errno != EINTR) return Lock::failed;
  }
  return Lock::taken;
}

// Held while a call looks at the temporary name and changes what stands
// there, and while a call gives its temp the mode of a new file and renames
// it over the target. A folder that cannot be opened or locked (one the
// caller may write but not read, a file system without flock) is worked in
// without it (`Folder::unlockable`).
//
// Our own calls hold it for a few system calls, but anyone who may read the
// folder may flock it as well, so the wait is bounded: past it the call goes
// on without the lock. What a call cannot lock (a link, a FIFO, another
// user's unreadable file) it removes by name alone, and that is safe only
// while no other call can change the name meanwhile: a call that gave up
// waiting (`Folder::kept_elsewhere`) leaves such things alone and fails, as
// a call that got the lock may have replaced them with its own temp by now.
// That is all that whoever can only read the folder gains by holding it.
//
// A running call's temp is open to its owner alone, except between the
// chmod and the rename of a commit made holding this lock (one without it
// renames first). So a call holding the lock that finds a locked file others
// may open knows it for a reader's hold on a leftover, not a running call's
// temp, and removes it by name. A call that gave up waiting cannot tell the
// two apart and fails instead; in a folder that this call cannot lock, where
// a call of a user who may read the folder may still hold the lock, the file
// counts as in use, as before.
class FolderLock {
 public:
  explicit FolderLock(const std::string& temp) {
    reached(Step::temp_locking, temp);
    const auto parent = parent_of(temp);
    const std::string folder = parent && !parent->empty() ? *parent : ".";
    fd_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_) state_ = wait_for_lock();
  }

  // Unlocked, not just closed: a process forked meanwhile shares the open
  // file that holds the lock and would keep it for as long as it lives.
  ~FolderLock() {
    if (state_ == Folder::locked) ::flock(fd_.get(), LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  Folder state() const { return state_; }

 private:
  Folder wait_for_lock() const {
    // Two seconds from now always fits the clock.
    const Instant deadline = *deadline_after(folder_lock_patience);
    std::uint64_t pause_ms = 1;
    for (Lock got = lock_exclusive(fd_.get()); got != Lock::taken; got = lock_exclusive(fd_.get())) {
      if (got == Lock::failed) return Folder::unlockable;
      const Duration left = Instant::now().until(deadline);
      if (left.is_zero()) return Folder::kept_elsewhere;
      sleep_for(std::min(Duration::from_millis(pause_ms), left));
      pause_ms = std::min<std::uint64_t>(pause_ms * 2, 20);
    }
    return Folder::locked;
  }

  UniqueFd fd_;
  Folder state_ = Folder::unlockable;
};

// Whether the descriptor holds the file that lstat showed as `seen`.
bool holds(int fd, const struct stat& seen) {
  struct stat held {};
  return ::fstat(fd, &held) == 0 && same_file(held, seen);
}

// Whether the regular file of `fd` is still the one named `path`.
bool still_named(int fd, const std::string& path) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && holds(fd, named);
}

// Never follows a link, never waits (for a FIFO's other end, a lease). A
// file it creates is the owner's alone until the commit: no one else can
// open it, so no one else can read the image while it is made or hold a
// lock on a leftover that would make every later call find it in use.
int open_name(const std::string& temp, int flags) {
  return ::open(temp.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
}

// Whether anyone but the owner may open the file (with an access control
// list, the group bits are its mask).
bool open_to_others(const struct stat& seen) { return (seen.st_mode & 0066) != 0; }

// The umask a file created by this thread gets, read without changing it:
// umask(2) can only set it, and setting it for a moment would change it for
// files that other threads create meanwhile. The thread's own status, not
// the process's: that one shows the main thread's umask, which is another
// once a thread has its own (unshare(CLONE_FS)), and none at all once the
// main thread has ended. Without /proc, the common 022.
std::optional<mode_t> umask_in(const char* status_path) {
  std::ifstream status(status_path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  return std::nullopt;
}

mode_t current_umask() {
  // Kernels before 3.17 have no /proc/thread-self.
  return umask_in("/proc/thread-self/status").or_else([] { return umask_in("/proc/self/status"); }).value_or(022);
}

// An open that the file refuses the caller (permissions, a lease), as
// opposed to one that found the name changed by someone outside the lock.
bool refused(int code) { return code == EACCES || code == EPERM || code == EWOULDBLOCK || code == ETXTBSY; }
bool name_changed(int code) { return code == ENOENT || code == ELOOP || code == ENXIO || code == EISDIR; }

// What one look at the name came to: the regular file there, opened and
// locked; a file that a running call holds; a name that has changed (what
// was seen is gone), so that the caller looks again; or something that only
// a call holding the folder's lock may remove.
struct Take {
  enum class State { held, busy, changed, needs_folder_lock } state;
  UniqueFd fd{};
  off_t size = 0;
};

Take changed() { return Take{Take::State::changed}; }

// The file's lock, and then a second look at the name: a call lets its lock
// go only after renaming its file over the target, which it does without the
// folder's lock, so a lock that was free may belong to a file that has just
// become the target. The size is read only now: a call that held the file
// may have written it after our look at the name and then died.
IoResult<Take> locked(UniqueFd fd, const std::string& temp) {
  switch (lock_exclusive(fd.get())) {
    case Lock::busy:
      return Take{Take::State::busy};
    case Lock::failed:
      return last_os_error();
    case Lock::taken:
      break;
  }
  if (!still_named(fd.get(), temp)) return changed();
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return last_os_error();
  return Take{Take::State::held, std::move(fd), now.st_size};
}

IoResult<Take> create(const std::string& temp) {
  UniqueFd fd(open_name(temp, O_WRONLY | O_CREAT | O_EXCL));
  if (!fd) return errno == EEXIST ? IoResult<Take>(changed()) : last_os_error();
  return locked(std::move(fd), temp);
}

IoResult<Take> unlinked(const std::string& temp) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return last_os_error();
  return changed();
}

// Removes by name what this call does not hold locked.
IoResult<Take> unlink_name(const std::string& temp, Folder folder) {
  if (folder == Folder::kept_elsewhere) return Take{Take::State::needs_folder_lock};
  return unlinked(temp);
}

// A regular file that someone holds locked is a running call's when no one
// else may open it. One that others may open is, to a call holding the
// folder's lock, a reader's hold on a leftover (see FolderLock).
IoResult<Take> held_elsewhere(const std::string& temp, const struct stat& seen, Folder folder) {
  if (!open_to_others(seen) || folder == Folder::unlockable) return Take{Take::State::busy};
  return unlink_name(temp, folder);
}

// Removes what lstat showed as `seen`, unless it is a regular file that a
// running call holds locked; the lock taken for the test is held through
// the removal.
IoResult<Take> remove_leftover(const std::string& temp, const struct stat& seen, Folder folder) {
  if (!S_ISREG(seen.st_mode)) return unlink_name(temp, folder);
  UniqueFd probe(open_name(temp, O_RDONLY));
  if (!probe) {
    if (!refused(errno)) return name_changed(errno) ? IoResult<Take>(changed()) : last_os_error();
    if (flock_held(temp, seen)) return held_elsewhere(temp, seen, folder);
    return unlink_name(temp, folder);
  }
  if (!holds(probe.get(), seen)) return changed();
  auto test = locked(std::move(probe), temp);
  if (!test) return test;
  if (test->state == Take::State::busy) return held_elsewhere(temp, seen, folder);
  if (test->state != Take::State::held) return test;
  return unlinked(temp);
}

// Emptying a file that has another name would change what that name shows,
// a file of another owner would stay theirs as the target, one that others
// may open may be held open (or locked) by someone else, and one without the
// owner's write permission or under a lease is not the caller's to write:
// those go like a link does.
bool reusable(const struct stat& seen) {
  return seen.st_uid == ::geteuid() && seen.st_nlink == 1 && (seen.st_mode & S_IWUSR) != 0 &&
         !open_to_others(seen);
}

IoResult<Take> take_leftover(const std::string& temp, const struct stat& seen, Folder folder) {
  if (!reusable(seen)) return remove_leftover(temp, seen, folder);
  UniqueFd fd(open_name(temp, O_WRONLY));
  if (!fd) {
    if (refused(errno)) return remove_leftover(temp, seen, folder);
    return name_changed(errno) ? IoResult<Take>(changed()) : last_os_error();
  }
  if (!holds(fd.get(), seen)) return changed();
  reached(Step::temp_opened, temp);
  return locked(std::move(fd), temp);
}

// One look at the name and the step the header's rule gives for what
// stands there, made holding the folder's lock.
IoResult<Take> take(const std::string& temp, Folder folder) {
  struct stat seen {};
  const bool present = ::lstat(temp.c_str(), &seen) == 0;
  if (!present && errno != ENOENT) return last_os_error();
  reached(Step::temp_judged, temp);
  if (!present) return create(temp);
  if (S_ISDIR(seen.st_mode)) return std::unexpected(IoError::os(EISDIR));
  if (!S_ISREG(seen.st_mode)) return remove_leftover(temp, seen, folder);
  return take_leftover(temp, seen, folder);
}

// Under the folder's lock the name changes only when this call removed what
// stood there; a handful of looks is far beyond what that takes, and bounds
// the loop against someone who keeps planting things without the lock.
constexpr int take_attempts = 16;

std::unexpected<IoError> in_use(const std::string& temp, const std::string& target) {
  return io_failure(fmt::format("another decompression into {} is running: its temporary file {} is locked",
                                target, temp));
}

std::unexpected<IoError> folder_held(const std::string& target) {
  return io_failure(fmt::format("the folder of {} stayed locked by another process for {} s", target,
                                folder_lock_patience.secs));
}

}  // namespace

ClaimedTemp::ClaimedTemp(ClaimedTemp&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}

// The removal needs no folder's lock: the file is this call's, locked and
// open to no one else, and a call that looks at the name under that lock
// finds it so and leaves it, so the name holds it until this call is done
// with it.
ClaimedTemp::~ClaimedTemp() {
  if (!armed_ || !fd_) return;
  if (still_named(fd_.get(), path_)) ::unlink(path_.c_str());
}

// The image gets the mode of a new file only now. Others may open it from
// then on, so the chmod and the rename are made holding the folder's lock
// (see FolderLock); without it, the rename comes first, so that the file
// is never open to others under the temporary name.
IoResult<void> ClaimedTemp::commit(const std::string& target) {
  // The old target's last name goes with the rename, and with it, unless
  // something still holds the file, its blocks, which can take a while for
  // a large image: held by this descriptor, they are freed only once the
  // folder's lock is let go.
  if (auto ok = check_path(target); !ok) return ok;
  const UniqueFd old_target(::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  FolderLock lock(path_);
  // Only someone who does not take the folder's lock can have removed it.
  if (!still_named(fd_.get(), path_)) return std::unexpected(IoError::os(ENOENT));
  const mode_t mode = 0666 & ~current_umask();
  const bool under_lock = lock.state() == Folder::locked;
  if (under_lock) {
    if (auto ok = chmod_fd(fd_.get(), mode); !ok) return ok;
  }
  if (auto ok = rename_path(path_, target); !ok) {
    // Now open to others, the file would pass for a reader's hold on a
    // leftover once the lock is let go, so it goes while the lock is held.
    if (under_lock) {
      ::unlink(path_.c_str());
      armed_ = false;
    }
    return ok;
  }
  armed_ = false;
  return under_lock ? IoResult<void>{} : chmod_fd(fd_.get(), mode);
}

IoResult<ClaimedTemp> claim_temp(const std::string& temp, const std::string& target) {
  if (auto ok = check_path(temp); !ok) return std::unexpected(ok.error());
  std::optional<ClaimedTemp> claimed;
  off_t leftover_size = 0;
  {
    FolderLock lock(temp);
    for (int attempt = 0; attempt < take_attempts && !claimed; ++attempt) {
      auto taken = take(temp, lock.state());
      if (!taken) return std::unexpected(taken.error());
      if (taken->state == Take::State::busy) return in_use(temp, target);
      if (taken->state == Take::State::needs_folder_lock) return folder_held(target);
      if (taken->state != Take::State::held) continue;
      claimed.emplace(ClaimedTemp(std::move(taken->fd), temp));
      leftover_size = taken->size;
    }
  }
  if (!claimed) return in_use(temp, target);
  // Only a leftover needs emptying. Truncating a new empty file would make
  // ext4 (auto_da_alloc) start writing the whole output back on close.
  if (leftover_size != 0) {
    if (auto ok = truncate_fd(claimed->fd(), 0); !ok) return std::unexpected(ok.error());
  }
  reached(Step::temp_claimed, temp);
  return std::move(*claimed);
}

void remove_unowned_temp(const std::string& temp) {
  if (!check_path(temp)) return;
  FolderLock lock(temp);
  for (int attempt = 0; attempt < take_attempts; ++attempt) {
    struct stat seen {};
    if (::lstat(temp.c_str(), &seen) != 0 || S_ISDIR(seen.st_mode)) return;
    const auto removed = remove_leftover(temp, seen, lock.state());
    if (!removed || removed->state != Take::State::changed) return;
  }
}

}  // namespace tolvane::disk
