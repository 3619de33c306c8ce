// The QMP client's timeouts. Float seconds from callers become durations
// and deadlines here; values too large to hold are reported to the caller
// rather than wrapped or clamped silently.
#pragma once

#include <expected>
#include <string>

#include "common/io_time.h"
#include "qmp/error.h"

namespace tolvane::qmp {

using tolvane::Duration;
using tolvane::Instant;

// seconds_to_duration, with a too-large value as the client's error.
std::expected<Duration, QmpError> timeout_duration(const std::string& socket_path, double seconds);

// `duration` (made from `seconds`) from now, with a deadline that the clock
// cannot hold as the client's error.
std::expected<Instant, QmpError> timeout_deadline(const std::string& socket_path, Duration duration, double seconds);

}  // namespace tolvane::qmp
