// The kernel's table of file locks (/proc/locks), for a file the caller may
// not open: an flock on it shows nowhere else.
#pragma once

#include <sys/stat.h>

#include <string>

namespace tolvane::disk {

// Whether some process holds an flock on the file that lstat of `path`
// showed as `file`. False when the table cannot be read, and for a holder
// that the table does not show (a process outside this process's PID
// namespace).
bool flock_held(const std::string& path, const struct stat& file);

}  // namespace tolvane::disk
