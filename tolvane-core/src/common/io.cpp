#include "common/io.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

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

IoResult<UniqueFd> connect_unix_stream(std::string_view path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_os_error();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.find('\0') != std::string_view::npos) return io_failure("paths must not contain interior null bytes");
  if (path.size() >= sizeof address.sun_path) return io_failure("path must be shorter than SUN_LEN");
  std::memcpy(address.sun_path, path.data(), path.size());
  const std::size_t path_bytes = path.empty() ? 0 : path.size() + 1;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_bytes);
  // Not repeated when a signal interrupts it: connect has no timeout, and a
  // full backlog would otherwise keep the caller waiting through every signal.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return last_os_error();
  return fd;
}

}  // namespace tolvane
