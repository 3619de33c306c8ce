#include "firecracker/wait.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>
#include <thread>

#include "common/panic.h"
#include "firecracker/http.h"

namespace tolvane::firecracker {
namespace {

// A reading of the monotonic clock. The deadline is kept as seconds and
// nanoseconds rather than a 64-bit nanosecond count, which would overflow
// for timeouts far shorter than the clock can represent.
struct Instant {
  std::int64_t secs;
  std::int64_t nanos;

  static Instant now() {
    timespec reading{};
    ::clock_gettime(CLOCK_MONOTONIC, &reading);
    return {reading.tv_sec, reading.tv_nsec};
  }

  Instant plus(Duration span) const {
    constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto overflow = [] { panic("overflow when adding duration to instant"); };
    if (span.secs > max_secs) overflow();
    Instant sum{0, nanos + span.nanos};
    if (__builtin_add_overflow(secs, static_cast<std::int64_t>(span.secs), &sum.secs)) overflow();
    if (sum.nanos >= 1'000'000'000) {
      sum.nanos -= 1'000'000'000;
      if (__builtin_add_overflow(sum.secs, 1, &sum.secs)) overflow();
    }
    return sum;
  }

  bool reached(const Instant& deadline) const {
    return secs != deadline.secs ? secs > deadline.secs : nanos >= deadline.nanos;
  }

  // The time from now until `later`; zero once it has passed.
  Duration until(const Instant& later) const {
    if (reached(later)) return Duration{0, 0};
    std::int64_t whole = later.secs - secs;
    std::int64_t fraction = later.nanos - nanos;
    if (fraction < 0) {
      fraction += 1'000'000'000;
      --whole;
    }
    return Duration{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(fraction)};
  }
};

bool path_exists(std::string_view socket_path) {
  // A path with a NUL byte names no file.
  if (socket_path.find('\0') != std::string_view::npos) return false;
  struct stat status{};
  return ::stat(std::string(socket_path).c_str(), &status) == 0;
}

// The probe's connect waits no longer than the wait has left, so a peer that
// does not accept costs failed attempts rather than the whole wait.
bool probe_answers(std::string_view socket_path, const Instant& deadline) {
  if (!path_exists(socket_path)) return false;
  const Duration limit = api_timeout(SOCKET_PROBE_TIMEOUT);
  const Duration connect_limit = std::min(limit, Instant::now().until(deadline));
  // Any other status and every error of the exchange count as "not yet".
  const auto response = unix_http_request(socket_path, "GET", "/", std::nullopt, limit, connect_limit);
  return response && response->status == 200;
}

}  // namespace

std::expected<void, FirecrackerError> wait_for_socket(std::string_view socket_path, double timeout) {
  const Instant start = Instant::now();
  const Instant deadline = start.plus(api_timeout(timeout));
  while (!Instant::now().reached(deadline)) {
    if (probe_answers(socket_path, deadline)) return {};
    // sleep_for goes on after a signal for the time that remains.
    std::this_thread::sleep_for(SOCKET_POLL_INTERVAL);
  }
  return std::unexpected(IoError::message("wait_for_socket timed out"));
}

}  // namespace tolvane::firecracker
