// Spans of time and readings of the monotonic clock, for the time limits of
// socket I/O. Both are whole seconds and nanoseconds: a 64-bit count of
// nanoseconds would overflow for timeouts far shorter than callers may give.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace tolvane {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999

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

}  // namespace tolvane
