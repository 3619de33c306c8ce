// Spans of time and readings of the monotonic clock, for time limits and
// pauses. Both are whole seconds and nanoseconds: a 64-bit count of
// nanoseconds would overflow for timeouts far shorter than callers may give.
#pragma once

#include <time.h>

#include <compare>
#include <cstdint>
#include <optional>

#include "common/io_error.h"

namespace tolvane {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  static constexpr Duration from_millis(std::uint64_t millis) {
    return Duration{millis / 1000, static_cast<std::uint32_t>(millis % 1000 * 1'000'000)};
  }
  bool is_zero() const { return secs == 0 && nanos == 0; }
  auto operator<=>(const Duration&) const = default;
};

struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  static Instant now();
  // None when the sum passes the largest signed 64-bit count of seconds.
  std::optional<Instant> checked_add(Duration duration) const;
  // The time from this instant to `later`; zero once it has passed.
  Duration until(Instant later) const;
  auto operator<=>(const Instant&) const = default;
};

// Float seconds as a duration: zero for anything not finite and above zero;
// otherwise the nearest whole number of nanoseconds, ties to even. None from
// 2^64 seconds up.
std::optional<Duration> seconds_to_duration(double seconds);

// The instant `span` from now; none when the clock cannot hold it. Each
// caller reports that in its own way.
std::optional<Instant> deadline_after(Duration span);

// The span as a timespec, its seconds clamped to what time_t holds.
timespec to_timespec(Duration span);

// Sleeps the whole span on the monotonic clock: a signal only interrupts the
// pause, which goes on for the time that is left.
void sleep_for(Duration span);

// The same, but a signal that interrupts it asks the signal check
// (common/signal_check.h): the pause goes on for the time that is left, or
// ends at once with EINTR. The check is asked before the pause too, for a
// signal that came while the caller's loop was between two waits.
IoResult<void> pause_for(Duration span);

}  // namespace tolvane
