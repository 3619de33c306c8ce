// Durations and monotonic instants for the QMP client's timeouts. Float
// seconds from callers become durations here; values too large to hold are
// reported to the caller rather than wrapped or clamped silently.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qmp/error.h"

namespace tolvane::qmp {

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  bool is_zero() const { return seconds == 0 && nanos == 0; }
  auto operator<=>(const Duration&) const = default;
};

// Zero for anything not finite and above zero; otherwise the nearest whole
// number of nanoseconds, ties to even. None from 2^64 seconds up.
std::optional<Duration> seconds_to_duration(double seconds);

// seconds_to_duration, with a too-large value as the client's error.
std::expected<Duration, QmpError> timeout_duration(const std::string& socket_path, double seconds);

struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static Instant now();
  // None when the sum passes the largest signed 64-bit count of seconds.
  std::optional<Instant> checked_add(Duration duration) const;
  // The time from this instant to `later`; zero once it has passed.
  Duration until(Instant later) const;
  auto operator<=>(const Instant&) const = default;
};

// now + duration, with an unrepresentable deadline as the client's error.
std::expected<Instant, QmpError> deadline_after(const std::string& socket_path, Duration duration, double seconds);

// Sleeps the whole duration; an interrupted sleep goes on for what remains.
void sleep_for(Duration duration);

}  // namespace tolvane::qmp
