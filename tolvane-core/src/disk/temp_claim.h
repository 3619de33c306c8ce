// The temporary file of a decompression has a fixed name ("{target}.tmp"),
// so two calls on one target meet there, and so does whatever an earlier
// run, or anyone who can write to the folder, left at that name.
//
// Every look at the name and every change of what stands there by a call
// claiming it or removing a leftover (creation, removal), and the chmod and
// rename of a commit, are made holding an exclusive flock on the folder, so
// no call acts on what another call saw a moment before but that has changed
// since. The lock is held for a few system calls, never while an image is
// written; a call that cannot get it within `folder_lock_patience` (some
// other process holds it) goes on without it, but removes nothing it cannot
// lock: it fails instead.
//
// What stands at the name is judged by lstat, without following it:
//   - nothing: the call creates the file itself (O_EXCL);
//   - a directory: the call fails ("Is a directory") and leaves it;
//   - a regular file that someone holds an flock on: when no one but its
//     owner may open it, another running call's, never written, emptied or
//     removed. One that others may open cannot be a running call's (see
//     below): it is a reader's hold on a leftover, and a call holding the
//     folder's lock removes it by name; one that waited for that lock in
//     vain fails as it does for a link, and one in a folder it cannot lock
//     takes it for a running call's. For a file the caller may not open at
//     all, the kernel's table of locks tells whether it is locked;
//   - any other regular file: a leftover, taken and emptied when it is the
//     caller's own, has no other name, has the owner's write permission, may
//     be opened by no one else and opens for writing without blocking (no
//     lease on it); otherwise removed;
//   - anything else (a link, a FIFO, a socket, a device): a leftover that
//     is never opened, only removed.
// No open of the name follows a link or can block. A file a call creates
// there is open to its owner alone (0600) until the commit gives it the mode
// of a new file (0666 less the umask): holding the folder's lock, right
// before the rename over the target; without it, right after, so that a
// running call's file is open to others under the temporary name only while
// its call holds that lock.
#pragma once

#include <string>

#include "common/fd.h"
#include "common/io_time.h"
#include "common/io_error.h"

namespace tolvane::disk {

// How long a call waits for the folder's lock before it goes on without:
// far beyond the few system calls our own calls hold it for.
inline constexpr Duration folder_lock_patience{2, 0};

class ClaimedTemp {
 public:
  ClaimedTemp(ClaimedTemp&& other) noexcept;
  ClaimedTemp(const ClaimedTemp&) = delete;
  ClaimedTemp& operator=(const ClaimedTemp&) = delete;
  ClaimedTemp& operator=(ClaimedTemp&&) = delete;
  // Removes the file unless it was committed, while its lock is still held.
  ~ClaimedTemp();

  int fd() const { return fd_.get(); }
  // Gives the file the mode of a new file and renames it over `target`,
  // holding the folder's lock (see above); the file's lock goes with the
  // descriptor. A rename that fails after that chmod removes the file before
  // the lock is let go.
  IoResult<void> commit(const std::string& target);

 private:
  friend IoResult<ClaimedTemp> claim_temp(const std::string& temp, const std::string& target);
  ClaimedTemp(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;
  bool armed_ = true;
};

// Makes `temp` an empty regular file that this call holds locked: a
// leftover is removed or emptied, a new file created. Fails, touching
// nothing, when another call holds the lock, or when what stands there can
// only be removed holding the folder's lock and that stayed taken.
IoResult<ClaimedTemp> claim_temp(const std::string& temp, const std::string& target);

// Removes a leftover `temp` of an earlier run, unless a running call owns it.
void remove_unowned_temp(const std::string& temp);

}  // namespace tolvane::disk
