#include "disk/lock_table.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace tolvane::disk {
namespace {

// As the table writes a device: hexadecimal major and minor.
std::string table_device(unsigned major_number, unsigned minor_number) {
  return fmt::format("{:02x}:{:02x}", major_number, minor_number);
}

// The table names a file by its file system's own device, which stat does
// not always report (a btrfs subvolume, an overlay over several file
// systems give each file another one); the mount's line in
// /proc/self/mountinfo has it ("36 35 98:0 / /mnt rw - ext4 ...").
std::optional<std::string> mount_device(const std::string& path) {
  struct statx where {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &where) != 0 ||
      (where.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    char colon = 0;
    if (!(fields >> id >> parent >> major_number >> colon >> minor_number) || colon != ':') continue;
    if (id == where.stx_mnt_id) return table_device(major_number, minor_number);
  }
  return std::nullopt;
}

}  // namespace

bool flock_held(const std::string& path, const struct stat& file) {
  // A held lock reads "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a
  // waiter for it has "->" after the number and holds nothing.
  std::set<std::string> names{
      fmt::format("{}:{}", table_device(major(file.st_dev), minor(file.st_dev)), file.st_ino)};
  if (const auto device = mount_device(path)) names.insert(fmt::format("{}:{}", *device, file.st_ino));
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind >> mode >> access >> pid >> where;
    if (kind == "FLOCK" && names.contains(where)) return true;
  }
  return false;
}

}  // namespace tolvane::disk
