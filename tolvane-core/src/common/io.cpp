#include "common/io.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

namespace tolvane {
namespace {

template <class Call>
IoResult<void> transfer_all(std::string_view bytes, Call call) {
  while (!bytes.empty()) {
    const ssize_t done = call(bytes);
    if (done < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (done == 0) return io_failure("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
  return {};
}

}  // namespace

IoResult<void> write_all(int fd, std::string_view bytes) {
  return transfer_all(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

IoResult<void> send_all(int fd, std::string_view bytes) {
  return transfer_all(bytes,
                      [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

timeval socket_timeval(Duration span) {
  constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
  timeval value{static_cast<time_t>(std::min(span.secs, max_secs)), static_cast<suseconds_t>(span.nanos / 1000)};
  if (value.tv_sec == 0 && value.tv_usec == 0) value.tv_usec = 1;
  return value;
}

IoResult<void> set_socket_timeout(int fd, int option, const timeval& limit) {
  if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) return last_os_error();
  return {};
}

IoResult<UniqueFd> connect_unix_stream(std::string_view path, const timeval& limit) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_os_error();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.find('\0') != std::string_view::npos) return io_failure("paths must not contain interior null bytes");
  if (path.size() >= sizeof address.sun_path) return io_failure("path must be shorter than SUN_LEN");
  std::memcpy(address.sun_path, path.data(), path.size());
  const std::size_t path_bytes = path.empty() ? 0 : path.size() + 1;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_bytes);
  // A Unix-socket connect to a full backlog waits for as long as the send
  // timeout allows, then fails with EAGAIN.
  if (auto bounded = set_socket_timeout(fd.get(), SO_SNDTIMEO, limit); !bounded) {
    return std::unexpected(std::move(bounded.error()));
  }
  // Not repeated when a signal interrupts it, so a signal never restarts the
  // wait from the beginning.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return last_os_error();
  return fd;
}

}  // namespace tolvane
