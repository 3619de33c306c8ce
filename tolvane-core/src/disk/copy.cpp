#include "disk/copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "disk/file_io.h"
#include "disk/paths.h"

namespace tolvane::disk {
namespace {

std::uint64_t realtime_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Process id and clock make the name unique to this call, so concurrent
// copies onto one target never share a temporary file.
std::string unique_temp_suffix() { return fmt::format(".tmp-{}-{}", ::getpid(), realtime_nanoseconds()); }

// Any refusal (no reflink support, another file system, a name clash) only
// means the sparse copy has to do the work, so it is not reported.
bool try_reflink(const std::string& source, const std::string& temp) {
  auto from = open_file(source, O_RDONLY);
  if (!from) return false;
  auto to = open_file(temp, O_WRONLY | O_CREAT | O_EXCL);
  if (!to) return false;
  if (::ioctl(to->get(), FICLONE, from->get()) == 0) return true;
  to->reset();
  unlink_quietly(temp);
  return false;
}

// Whole pieces that lie in a hole of the source would read as zeros and be
// skipped; asking the file system where its data starts skips them without
// reading (and without filling the page cache with zeros). Only whole pieces
// are skipped, so every piece still read starts where a plain read loop would
// read it and the copy comes out the same. Returns the pieces skipped, with
// the source positioned after them.
IoResult<std::uint64_t> skip_hole_pieces(int fd, std::uint64_t offset) {
  off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    // ENXIO: no data from here to the end. Anything else: just read on.
    struct stat st {};
    if (errno != ENXIO || ::fstat(fd, &st) != 0) return 0;
    data = st.st_size;
  }
  if (static_cast<std::uint64_t>(data) <= offset) return 0;
  const std::uint64_t pieces = (static_cast<std::uint64_t>(data) - offset) / sparse_copy_buffer_size;
  const std::uint64_t resume = offset + pieces * sparse_copy_buffer_size;
  if (::lseek(fd, static_cast<off_t>(resume), SEEK_SET) < 0) return last_os_error();
  return pieces;
}

// Reads the source in buffer-sized pieces and skips the all-zero ones, then
// fixes the length to the size seen at the start.
IoResult<void> sparse_copy(const std::string& source, const std::string& temp, std::uint64_t size) {
  auto from = open_file(source, O_RDONLY);
  if (!from) return std::unexpected(from.error());
  auto to = open_file(temp, O_WRONLY | O_CREAT | O_TRUNC);
  if (!to) return std::unexpected(to.error());
  std::vector<std::byte> buffer(sparse_copy_buffer_size);
  std::uint64_t offset = 0;
  for (;;) {
    const auto skipped = skip_hole_pieces(from->get(), offset);
    if (!skipped) return std::unexpected(skipped.error());
    if (*skipped > 0) {
      const std::uint64_t bytes = *skipped * sparse_copy_buffer_size;
      if (::lseek(to->get(), static_cast<off_t>(bytes), SEEK_CUR) < 0) return last_os_error();
      offset += bytes;
    }
    const ssize_t got = ::read(from->get(), buffer.data(), buffer.size());
    if (got < 0) return last_os_error();
    if (got == 0) break;
    const std::span<const std::byte> piece(buffer.data(), static_cast<std::size_t>(got));
    if (auto ok = write_sparse_chunk(to->get(), piece); !ok) return ok;
    offset += static_cast<std::uint64_t>(got);
  }
  return truncate_fd(to->get(), size);
}

}  // namespace

std::string_view method_name(CopyMethod method) { return method == CopyMethod::reflink ? "reflink" : "sparse"; }

IoResult<CopyMethod> clone_or_sparse_copy(const std::string& source, const std::string& target) {
  const auto facts = stat_path(source);
  if (!facts) return std::unexpected(facts.error());
  if (!S_ISREG(facts->st_mode)) return io_failure(fmt::format("source is not a regular file: {}", source));
  if (auto ok = create_parent_dirs(target); !ok) return std::unexpected(ok.error());
  const auto temp = sibling_temp_path(target, unique_temp_suffix());
  if (!temp) return std::unexpected(temp.error());

  CopyMethod method = try_reflink(source, *temp) ? CopyMethod::reflink : CopyMethod::sparse;
  TempFileGuard guard(*temp);
  if (method == CopyMethod::sparse) {
    if (auto ok = sparse_copy(source, *temp, static_cast<std::uint64_t>(facts->st_size)); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Only the mode travels with the copy; owner and times are the new file's.
  if (auto ok = chmod_path(*temp, facts->st_mode); !ok) return std::unexpected(ok.error());
  if (auto ok = rename_path(*temp, target); !ok) return std::unexpected(ok.error());
  guard.disarm();
  return method;
}

}  // namespace tolvane::disk
