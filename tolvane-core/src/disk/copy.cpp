#include "disk/copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Whole pieces that lie in a hole of the source would read as zeros and be
// skipped; asking the file system where its data starts skips them without
// reading (and without filling the page cache with zeros). Only whole pieces
// before `end` are skipped, so every piece still read starts where a plain
// read loop would read it and the copy comes out the same. Returns the bytes
// skipped, with the source positioned after them.
IoResult<std::uint64_t> skip_hole_pieces(int fd, std::uint64_t offset, std::uint64_t end) {
  std::uint64_t data = 0;
  if (const off_t found = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA); found >= 0) {
    data = static_cast<std::uint64_t>(found);
  } else {
    // ENXIO: no data from here to the end of the file.
    struct stat st {};
    if (errno != ENXIO || ::fstat(fd, &st) != 0) return last_os_error();
    data = static_cast<std::uint64_t>(st.st_size);
  }
  data = std::min(data, end);
  if (data <= offset) return 0;
  const std::uint64_t skipped = (data - offset) / sparse_copy_buffer_size * sparse_copy_buffer_size;
  if (::lseek(fd, static_cast<off_t>(offset + skipped), SEEK_SET) < 0) return last_os_error();
  return skipped;
}

// The source's size now, as far as the copy can tell when a read found its
// end at `offset` (a file that only claims a size ends sooner than its size).
std::uint64_t size_at_end(int fd, std::uint64_t offset) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return offset;
  return std::min(offset, static_cast<std::uint64_t>(st.st_size));
}

// A failed clone may have shared some blocks before it gave up; the sparse
// copy skips zero pieces and needs a file with nothing in it. An empty new
// file is left as it is: truncating it makes ext4 (auto_da_alloc) write the
// whole copy back on close.
IoResult<void> empty_after_failed_clone(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  if (st.st_size == 0 && st.st_blocks == 0) return {};
  return truncate_fd(fd, 0);
}

// A refused clone (no reflink support, another file system) only means the
// sparse copy has to do the work, so the refusal is not reported.
IoResult<CopyMethod> clone_or_copy(int from, int to, std::uint64_t size) {
  if (::ioctl(to, FICLONE, from) == 0) return CopyMethod::reflink;
  if (auto ok = empty_after_failed_clone(to); !ok) return std::unexpected(ok.error());
  if (auto ok = sparse_copy(from, to, size); !ok) return std::unexpected(ok.error());
  return CopyMethod::sparse;
}

}  // namespace

std::string_view method_name(CopyMethod method) { return method == CopyMethod::reflink ? "reflink" : "sparse"; }

IoResult<void> sparse_copy(int from, int to, std::uint64_t size) {
  std::vector<std::byte> buffer(sparse_copy_buffer_size);
  std::uint64_t offset = 0;
  while (offset < size) {
    const auto skipped = skip_hole_pieces(from, offset, size);
    if (!skipped) return std::unexpected(skipped.error());
    if (*skipped > 0) {
      if (::lseek(to, static_cast<off_t>(*skipped), SEEK_CUR) < 0) return last_os_error();
      offset += *skipped;
      continue;
    }
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    const ssize_t got = ::read(from, buffer.data(), wanted);
    if (got < 0) return last_os_error();
    if (got == 0) {
      return io_failure(
          fmt::format("source shrank during the copy from {} to {} bytes", size, size_at_end(from, offset)));
    }
    const std::span<const std::byte> piece(buffer.data(), static_cast<std::size_t>(got));
    if (auto ok = write_sparse_chunk(to, piece); !ok) return ok;
    offset += static_cast<std::uint64_t>(got);
  }
  return truncate_fd(to, size);
}

IoResult<CopyMethod> clone_or_sparse_copy(const std::string& source, const std::string& target) {
  return clone_or_sparse_copy(source, target, unique_temp_suffix());
}

IoResult<CopyMethod> clone_or_sparse_copy(const std::string& source, const std::string& target,
                                          const std::string& temp_suffix) {
  const auto facts = stat_path(source);
  if (!facts) return std::unexpected(facts.error());
  if (!S_ISREG(facts->st_mode)) return io_failure(fmt::format("source is not a regular file: {}", source));
  if (auto ok = create_parent_dirs(target); !ok) return std::unexpected(ok.error());
  const auto temp = sibling_temp_path(target, temp_suffix);
  if (!temp) return std::unexpected(temp.error());

  const auto from = open_file(source, O_RDONLY);
  if (!from) return std::unexpected(from.error());
  // The name is this call's own: whatever already stands there is someone
  // else's, so it is neither followed nor opened, and the call fails.
  const auto to = open_file(*temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!to) return std::unexpected(to.error());
  TempFileGuard guard(*temp);
  const auto method = clone_or_copy(from->get(), to->get(), static_cast<std::uint64_t>(facts->st_size));
  if (!method) return method;
  // Only the mode travels with the copy; owner and times are the new file's.
  if (auto ok = chmod_fd(to->get(), facts->st_mode); !ok) return std::unexpected(ok.error());
  if (auto ok = rename_path(*temp, target); !ok) return std::unexpected(ok.error());
  guard.disarm();
  return method;
}

}  // namespace tolvane::disk
