// The temporary file of a decompression has a fixed name ("{target}.tmp"),
// so two calls on one target meet there, and so does whatever an earlier
// run, or anyone who can write to the folder, left at that name.
//
// What stands at the name is judged without following it:
//   - nothing: the call creates the file itself (O_EXCL);
//   - a regular file: it belongs to whoever holds an exclusive flock on it.
//     Locked, it is another running call's and is never written, emptied
//     or removed; unlocked, it is a leftover: taken when it is the caller's
//     own and has no other name, otherwise removed;
//   - anything else (a link, a FIFO, a socket, a device): a leftover that
//     is never opened, only removed.
// No open of the name follows a link or can block, and a name that changes
// between the look and the open is looked at again.
#pragma once

#include <string>

#include "common/fd.h"
#include "disk/file_io.h"
#include "common/io_error.h"

namespace tolvane::disk {

class ClaimedTemp {
 public:
  int fd() const { return fd_.get(); }
  const std::string& path() const { return guard_.path(); }
  // Renames the file over `target`; the lock goes with the descriptor.
  IoResult<void> commit(const std::string& target);

 private:
  friend IoResult<ClaimedTemp> claim_temp(const std::string& temp, const std::string& target);
  ClaimedTemp(UniqueFd fd, std::string path) : fd_(std::move(fd)), guard_(std::move(path)) {}

  // Destroyed in reverse: the file is removed while the lock is still held.
  UniqueFd fd_;
  TempFileGuard guard_;
};

// Makes `temp` an empty regular file that this call holds locked: a
// leftover is removed or emptied, a new file created. Fails, touching
// nothing, when another call holds the lock.
IoResult<ClaimedTemp> claim_temp(const std::string& temp, const std::string& target);

// Removes a leftover `temp` of an earlier run, unless a running call owns it.
void remove_unowned_temp(const std::string& temp);

}  // namespace tolvane::disk
