// The QMP client's timeouts. Float seconds from callers become durations
// here; values too large to hold are reported to the caller rather than
// wrapped or clamped silently.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/io_time.h"
#include "qmp/error.h"

namespace tolvane::qmp {

using tolvane::Duration;
using tolvane::Instant;

// Zero for anything not finite and above zero; otherwise the nearest whole
// number of nanoseconds, ties to even. None from 2^64 seconds up.
std::optional<Duration> seconds_to_duration(double seconds);

// seconds_to_duration, with a too-large value as the client's error.
std::expected<Duration, QmpError> timeout_duration(const std::string& socket_path, double seconds);

// now + duration, with an unrepresentable deadline as the client's error.
std::expected<Instant, QmpError> deadline_after(const std::string& socket_path, Duration duration, double seconds);

// Sleeps the whole duration; an interrupted sleep goes on for what remains.
void sleep_for(Duration duration);

}  // namespace tolvane::qmp
