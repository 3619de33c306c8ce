// The temporary file of a decompression has a fixed name ("{target}.tmp"),
// so two calls on one target would meet there. A call owns that file only
// while it holds an exclusive flock on it; no call writes into, truncates or
// removes a file that another running call has locked.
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

// Opens or creates `temp`, locks it and empties it. Fails, touching nothing,
// when another call holds the lock; when `temp` cannot be opened, what stands
// there is removed as remove_unowned_temp does.
IoResult<ClaimedTemp> claim_temp(const std::string& temp, const std::string& target);

// Removes a leftover `temp` of an earlier run, unless a running call owns it.
void remove_unowned_temp(const std::string& temp);

}  // namespace tolvane::disk
