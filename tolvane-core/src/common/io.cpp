#include "common/io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

#include "common/signal_check.h"

namespace tolvane {
namespace {

// Runs `step` (one call that moves bytes and gives the count moved) until
// no bytes are left; a call that moves none means the other side is gone.
template <class Step>
IoResult<void> transfer_all(std::string_view bytes, Step step) {
  while (!bytes.empty()) {
    const auto done = step(bytes);
    if (!done) return std::unexpected(done.error());
    if (*done == 0) return io_failure("failed to write whole buffer");
    bytes.remove_prefix(*done);
  }
  return {};
}

// After a signal interrupted a wait: go on, or fail with EINTR.
IoResult<void> after_signal() {
  if (!wait_may_go_on()) return std::unexpected(IoError::interrupted());
  return {};
}

// Waits until `fd` is ready for `events`, or fails with EAGAIN once
// `deadline` (none: no end) has passed. A signal ends the wait early, and
// so does readiness that the next call then finds gone: the caller tries
// again and comes back with the same deadline.
IoResult<void> wait_ready(int fd, short events, const std::optional<Instant>& deadline) {
  timespec left{};
  if (deadline) {
    const Duration rest = Instant::now().until(*deadline);
    if (rest.is_zero()) return std::unexpected(IoError::os(EAGAIN));
    left = to_timespec(rest);
  }
  pollfd watched{fd, events, 0};
  if (::ppoll(&watched, 1, deadline ? &left : nullptr, nullptr) >= 0) return {};
  if (errno != EINTR) return last_os_error();
  return after_signal();
}

// Repeats the non-blocking `call` until it moves bytes or fails for good,
// waiting for the socket in between: at most `limit` in all from the first
// time it was not ready, however often signals interrupt the wait.
template <class Call>
IoResult<std::size_t> within(int fd, short events, Duration limit, Call call) {
  bool waited = false;
  std::optional<Instant> deadline;  // none: the clock cannot hold it, so no end
  for (;;) {
    const ssize_t done = call();
    if (done >= 0) return static_cast<std::size_t>(done);
    if (errno == EINTR) {
      if (auto go_on = after_signal(); !go_on) return std::unexpected(std::move(go_on.error()));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_os_error();
    if (!waited) deadline = deadline_after(limit);
    waited = true;
    if (auto ready = wait_ready(fd, events, deadline); !ready) return std::unexpected(std::move(ready.error()));
  }
}

}  // namespace

IoResult<void> write_all(int fd, std::string_view bytes) {
  return transfer_all(bytes, [fd](std::string_view rest) -> IoResult<std::size_t> {
    for (;;) {
      const ssize_t done = ::write(fd, rest.data(), rest.size());
      if (done >= 0) return static_cast<std::size_t>(done);
      if (errno != EINTR) return last_os_error();
    }
  });
}

IoResult<void> send_all(int fd, std::string_view bytes, Duration limit) {
  return transfer_all(bytes, [fd, limit](std::string_view rest) {
    return within(fd, POLLOUT, limit,
                  [&] { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
  });
}

IoResult<std::size_t> receive(int fd, char* buffer, std::size_t size, Duration limit) {
  return within(fd, POLLIN, limit, [&] { return ::recv(fd, buffer, size, MSG_DONTWAIT); });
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

IoResult<UniqueFd> connect_unix_stream(std::string_view path, Duration limit) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_os_error();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.find('\0') != std::string_view::npos) return io_failure("paths must not contain interior null bytes");
  if (path.size() >= sizeof address.sun_path) return io_failure("path must be shorter than SUN_LEN");
  std::memcpy(address.sun_path, path.data(), path.size());
  const std::size_t path_bytes = path.empty() ? 0 : path.size() + 1;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_bytes);
  const std::optional<Instant> deadline = deadline_after(limit);  // none: too far to matter
  for (;;) {
    // A Unix-socket connect to a full backlog waits for as long as the send
    // timeout allows, then fails with EAGAIN. After a signal it goes on with
    // what is left, never with the whole limit again.
    const Duration left = deadline ? Instant::now().until(*deadline) : limit;
    if (auto bounded = set_socket_timeout(fd.get(), SO_SNDTIMEO, socket_timeval(left)); !bounded) {
      return std::unexpected(std::move(bounded.error()));
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    // An interrupted Unix-socket connect leaves the socket unconnected, so
    // trying again is sound.
    if (errno != EINTR) return last_os_error();
    if (auto go_on = after_signal(); !go_on) return std::unexpected(std::move(go_on.error()));
    // Past the deadline a connect still waits a clock tick, which signals on
    // a fast timer cut short each time: it would be tried for ever.
    if (deadline && Instant::now() >= *deadline) return std::unexpected(IoError::os(EAGAIN));
  }
}

}  // namespace tolvane
