#include "common/io_time.h"

#include <time.h>

#include <limits>

namespace tolvane {
namespace {

constexpr std::uint32_t nanos_per_second = 1'000'000'000;

}  // namespace

Instant Instant::now() {
  timespec reading{};
  ::clock_gettime(CLOCK_MONOTONIC, &reading);
  return Instant{static_cast<std::int64_t>(reading.tv_sec), static_cast<std::uint32_t>(reading.tv_nsec)};
}

std::optional<Instant> Instant::checked_add(Duration duration) const {
  constexpr auto max_secs = std::numeric_limits<std::int64_t>::max();
  if (duration.secs > static_cast<std::uint64_t>(max_secs)) return std::nullopt;
  std::int64_t total = 0;
  if (__builtin_add_overflow(secs, static_cast<std::int64_t>(duration.secs), &total)) return std::nullopt;
  std::uint32_t total_nanos = nanos + duration.nanos;
  if (total_nanos >= nanos_per_second) {
    total_nanos -= nanos_per_second;
    if (total == max_secs) return std::nullopt;
    ++total;
  }
  return Instant{total, total_nanos};
}

Duration Instant::until(Instant later) const {
  if (later <= *this) return Duration{};
  std::int64_t secs_left = later.secs - secs;
  std::int64_t nanos_left = static_cast<std::int64_t>(later.nanos) - nanos;
  if (nanos_left < 0) {
    nanos_left += nanos_per_second;
    --secs_left;
  }
  return Duration{static_cast<std::uint64_t>(secs_left), static_cast<std::uint32_t>(nanos_left)};
}

}  // namespace tolvane
