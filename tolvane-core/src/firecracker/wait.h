#pragma once

#include <expected>
#include <string_view>

#include "common/io_time.h"
#include "firecracker/error.h"

namespace tolvane::firecracker {

inline constexpr double SOCKET_PROBE_TIMEOUT = 1.0;  // seconds, for each probe exchange
inline constexpr Duration SOCKET_POLL_INTERVAL = Duration::from_millis(25);

// Polls until the API socket at `socket_path` exists and answers GET / with
// status 200. The deadline, `timeout` seconds after the start (with the
// floor of MIN_API_TIMEOUT), is tested before every probe, so the wait may
// overrun it by one probe and one pause: a probe's connect waits at most
// until the deadline, each of its sends and receives SOCKET_PROBE_TIMEOUT.
// A signal check that ends a probe's wait or a pause ends the whole wait
// with EINTR.
// Panics when the timeout cannot be made into a deadline.
std::expected<void, FirecrackerError> wait_for_socket(std::string_view socket_path, double timeout);

}  // namespace tolvane::firecracker
