// The kernel's table of file locks (/proc/locks), for a file the caller may
// not open: an flock on it shows nowhere else.
#pragma once

#include <sys/stat.h>

namespace tolvane::disk {

// Whether some process holds an flock on the file `file` describes. False
// when the table cannot be read, and for a holder that the table does not
// show (a process outside this process's PID namespace).
bool flock_held(const struct stat& file);

}  // namespace tolvane::disk
