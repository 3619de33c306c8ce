#include "disk/copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "disk/file_io.h"
#include "disk/paths.h"
#include "disk/step_hook.h"

namespace tolvane::disk {
namespace {

std::uint64_t realtime_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Where the source's data lies, asked of the file system so that whole
// pieces inside a hole are skipped without reading them (and without filling
// the page cache with zeros). Only whole pieces are skipped, so every piece
// still read starts where a plain read loop would read it and the copy comes
// out the same. The end of the data found last is kept: within it no piece
// can be skipped, and asking again for every piece costs a dense source a
// seek per MiB.
class HoleSkipper {
 public:
  explicit HoleSkipper(int fd) : fd_(fd) {}

  // The bytes that can be skipped at `offset` (before `end`), with the
  // source positioned after them.
  IoResult<std::uint64_t> skippable(std::uint64_t offset, std::uint64_t end) {
    if (!seekable_ || offset < data_end_) return 0;
    const auto data = seek(offset, SEEK_DATA);
    if (!data) return data;
    // Files that cannot tell holes from data (those of /proc) are read
    // whole, as a plain read loop would.
    if (!seekable_) return 0;
    const std::uint64_t until = std::min(*data, end);
    if (until <= offset) {
      const auto hole = seek(offset, SEEK_HOLE);
      if (!hole) return hole;
      data_end_ = *hole;
    }
    const std::uint64_t skipped =
        until <= offset ? 0 : (until - offset) / sparse_copy_buffer_size * sparse_copy_buffer_size;
    if (::lseek(fd_, static_cast<off_t>(offset + skipped), SEEK_SET) < 0) return last_os_error();
    return skipped;
  }

 private:
  // lseek with SEEK_DATA or SEEK_HOLE. No data past `offset` (ENXIO) puts
  // both at the end of the file.
  IoResult<std::uint64_t> seek(std::uint64_t offset, int whence) {
    if (const off_t found = ::lseek(fd_, static_cast<off_t>(offset), whence); found >= 0) {
      return static_cast<std::uint64_t>(found);
    }
    if (errno == EINVAL) {
      seekable_ = false;
      return offset;
    }
    struct stat st {};
    if (errno != ENXIO || ::fstat(fd_, &st) != 0) return last_os_error();
    return static_cast<std::uint64_t>(st.st_size);
  }

  int fd_;
  bool seekable_ = true;
  std::uint64_t data_end_ = 0;
};

// The source's size now, as far as the copy can tell when a read found its
// end at `offset` (a file that only claims a size ends sooner than its size).
std::uint64_t size_at_end(int fd, std::uint64_t offset) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return offset;
  return std::min(offset, static_cast<std::uint64_t>(st.st_size));
}

std::unexpected<IoError> not_regular(const std::string& source) {
  return io_failure(fmt::format("source is not a regular file: {}", source));
}

// The source as the copy reads it, and its type, mode and size.
struct OpenedSource {
  UniqueFd fd;
  struct stat facts;
};

// A regular file opened for reading, the mode O_NONBLOCK gave it for the
// open (a lease on it fails the open instead of holding it up) taken back.
// ENXIO comes only from what is no regular file (a socket, a device without
// a driver).
IoResult<OpenedSource> open_regular(const std::string& name, const std::string& source) {
  auto fd = open_file(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().os_code() == ENXIO) return not_regular(source);
    return std::unexpected(fd.error());
  }
  struct stat facts {};
  if (::fstat(fd->get(), &facts) != 0) return last_os_error();
  if (!S_ISREG(facts.st_mode)) return not_regular(source);
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
  return OpenedSource{std::move(*fd), facts};
}

// The name is looked up once, into a descriptor that opens nothing (O_PATH),
// and judged by what it found, never by the name again: a name that changes
// meanwhile (a file renamed over it, a link re-pointed) would give the copy
// one file's size and mode and another's bytes. Only a regular file is then
// opened, through that descriptor: opening a FIFO, even without waiting, lets
// a writer blocked in its open go on and then breaks its pipe, and opening a
// device wakes its driver. The thread's own table of descriptors, not the
// process's: a thread may have one of its own. Without /proc the name is
// opened once more and what that open found is judged instead.
IoResult<OpenedSource> open_source(const std::string& source) {
  const auto found = open_file(source, O_PATH);
  if (!found) return std::unexpected(found.error());
  struct stat facts {};
  if (::fstat(found->get(), &facts) != 0) return last_os_error();
  if (!S_ISREG(facts.st_mode)) return not_regular(source);
  auto opened = open_regular(fmt::format("/proc/thread-self/fd/{}", found->get()), source);
  if (!opened && opened.error().os_code() == ENOENT) return open_regular(source, source);
  return opened;
}

// The size of one read (and write) of the sparse copy. A piece is read in
// slices of this size into one small buffer, each slice written as soon as
// it is read (once the piece is known to hold data), so that its bytes are
// still in the processor's cache when they are written: a MiB read whole has
// left the cache by then, and that made the copy take about half as long
// again as cp, which reads and writes in slices of this size.
constexpr std::size_t copy_slice_size = 128 * 1024;

// The slice that reads land in, and as many zeros, written where a piece
// that holds data began with zero slices.
class SliceBuffer {
 public:
  SliceBuffer() : bytes_(2 * copy_slice_size) {}
  std::span<std::byte> slice() { return std::span(bytes_).first(copy_slice_size); }
  IoResult<void> write_zeros(int fd, std::size_t count) const {
    const auto zeros = std::span(bytes_).subspan(copy_slice_size);
    for (; count > 0; count -= std::min(count, zeros.size())) {
      if (auto ok = write_slices(fd, zeros.first(std::min(count, zeros.size()))); !ok) return ok;
    }
    return {};
  }

 private:
  std::vector<std::byte> bytes_;
};

// The rest of a piece that holds data is written whole, whatever it holds,
// so it needs no look: copy_file_range moves it inside the kernel, from the
// source's page cache straight into the target's, where read and write copy
// every byte twice. Between file systems (EXDEV) or where the system does
// not offer it, the copy reads and writes instead, from then on.
class KernelCopy {
 public:
  // Moves up to `length` bytes; how many it moved (0 at the source's end),
  // or nullopt when the system will not do it and nothing moved.
  IoResult<std::optional<std::size_t>> move(int from, int to, std::size_t length) {
    if (!available_) return std::optional<std::size_t>();
    for (;;) {
      const ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, length, 0);
      if (moved >= 0) return std::optional(static_cast<std::size_t>(moved));
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) return last_os_error();
      available_ = false;
      return std::optional<std::size_t>();
    }
  }

 private:
  bool available_ = true;
};

// Copies one piece of up to `length` bytes from the source's position to the
// target's: skipped when all of it is zero, else written whole, zeros
// included, exactly as write_sparse_chunk would write it. A read that comes
// back short ends the piece where it ends. Returns the piece's length; 0 when
// the source has nothing more.
IoResult<std::size_t> copy_piece(int from, int to, std::size_t length, SliceBuffer& buffer, KernelCopy& kernel) {
  std::size_t filled = 0;
  bool data = false;
  while (filled < length) {
    if (data) {
      const auto moved = kernel.move(from, to, length - filled);
      if (!moved) return std::unexpected(moved.error());
      if (*moved) {
        if (**moved == 0) break;
        filled += **moved;
        continue;
      }
    }
    const auto space = buffer.slice().first(std::min(copy_slice_size, length - filled));
    const ssize_t got = ::read(from, space.data(), space.size());
    if (got < 0) return last_os_error();
    const auto slice = space.first(static_cast<std::size_t>(got));
    if (!data && !is_all_zero(slice)) {
      // The zero slices before this one belong to the piece and are written too.
      data = true;
      if (auto ok = buffer.write_zeros(to, filled); !ok) return std::unexpected(ok.error());
    }
    if (data) {
      if (auto ok = write_slices(to, slice); !ok) return std::unexpected(ok.error());
    }
    filled += slice.size();
    if (slice.size() < space.size()) break;
  }
  if (!data && ::lseek(to, static_cast<off_t>(filled), SEEK_CUR) < 0) return last_os_error();
  return filled;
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

// Process id and clock make the name unique to this call, so concurrent
// copies onto one target never share a temporary file. Threads of one
// process read the same nanosecond often enough, so each call takes a
// number past the last one given out.
std::string unique_temp_suffix() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t seen = last.load();
  std::uint64_t taken = 0;
  do {
    taken = std::max(realtime_nanoseconds(), seen + 1);
  } while (!last.compare_exchange_weak(seen, taken));
  return fmt::format(".tmp-{}-{}", ::getpid(), taken);
}

std::string_view method_name(CopyMethod method) { return method == CopyMethod::reflink ? "reflink" : "sparse"; }

IoResult<void> sparse_copy(int from, int to, std::uint64_t size) {
  // Sized before any data goes in, so that no write extends the file: XFS
  // gives every extending write speculative blocks past the end, which the
  // final size would turn into allocated blocks inside the copy.
  if (size > 0) {
    if (auto ok = truncate_fd(to, size); !ok) return ok;
  }
  SliceBuffer buffer;
  KernelCopy kernel;
  HoleSkipper holes(from);
  std::uint64_t offset = 0;
  while (offset < size) {
    const auto skipped = holes.skippable(offset, size);
    if (!skipped) return std::unexpected(skipped.error());
    if (*skipped > 0) {
      if (::lseek(to, static_cast<off_t>(*skipped), SEEK_CUR) < 0) return last_os_error();
      offset += *skipped;
      continue;
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sparse_copy_buffer_size, size - offset));
    const auto got = copy_piece(from, to, wanted, buffer, kernel);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      return io_failure(
          fmt::format("source shrank during the copy from {} to {} bytes", size, size_at_end(from, offset)));
    }
    offset += *got;
  }
  return {};
}

IoResult<CopyMethod> clone_or_sparse_copy(const std::string& source, const std::string& target) {
  return clone_or_sparse_copy(source, target, unique_temp_suffix());
}

IoResult<CopyMethod> clone_or_sparse_copy(const std::string& source, const std::string& target,
                                          const std::string& temp_suffix) {
  auto from = open_source(source);
  if (!from) return std::unexpected(from.error());
  if (auto ok = create_parent_dirs(target); !ok) return std::unexpected(ok.error());
  const auto temp = sibling_temp_path(target, temp_suffix);
  if (!temp) return std::unexpected(temp.error());

  // The name is this call's own: whatever already stands there is someone
  // else's, so it is neither followed nor opened, and the call fails. No one
  // else may read the copy before it has the source's mode.
  const auto to = open_file(*temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!to) return std::unexpected(to.error());
  TempFileGuard guard(*temp);
  reached(Step::temp_created, *temp);
  const auto method = clone_or_copy(from->fd.get(), to->get(), static_cast<std::uint64_t>(from->facts.st_size));
  if (!method) return method;
  // Only the mode travels with the copy; owner and times are the new file's.
  if (auto ok = chmod_fd(to->get(), from->facts.st_mode); !ok) return std::unexpected(ok.error());
  if (auto ok = rename_path(*temp, target); !ok) return std::unexpected(ok.error());
  guard.disarm();
  return method;
}

}  // namespace tolvane::disk
