#include "disk/lock_table.h"

#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace tolvane::disk {

bool flock_held(const struct stat& file) {
  // A held lock reads "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a
  // waiter for it has "->" after the number and holds nothing.
  const std::string device = fmt::format("{:02x}:{:02x}:{}", major(file.st_dev), minor(file.st_dev), file.st_ino);
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind >> mode >> access >> pid >> where;
    if (kind == "FLOCK" && where == device) return true;
  }
  return false;
}

}  // namespace tolvane::disk
