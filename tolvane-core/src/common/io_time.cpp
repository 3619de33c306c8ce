#include "common/io_time.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "common/signal_check.h"

namespace tolvane {
namespace {

constexpr std::uint32_t nanos_per_second = 1'000'000'000;

// value * 2^-shift, rounded to the nearest integer, ties to even.
unsigned __int128 shift_right_rounded(unsigned __int128 value, int shift) {
  if (shift == 0) return value;
  if (shift >= 127) return 0;  // value < 2^84 here, so far below one half
  const unsigned __int128 quotient = value >> shift;
  const unsigned __int128 remainder = value & ((static_cast<unsigned __int128>(1) << shift) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (remainder > half || (remainder == half && (quotient & 1) != 0)) return quotient + 1;
  return quotient;
}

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

std::optional<Duration> seconds_to_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0) return Duration{};
  if (seconds >= 18446744073709551616.0) return std::nullopt;  // 2^64
  // seconds = mantissa * 2^exponent exactly; scale by 1e9 in 128 bits.
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  unsigned __int128 nanos = static_cast<unsigned __int128>(mantissa) * nanos_per_second;
  nanos = exponent >= 0 ? nanos << exponent : shift_right_rounded(nanos, -exponent);
  return Duration{static_cast<std::uint64_t>(nanos / nanos_per_second),
                  static_cast<std::uint32_t>(nanos % nanos_per_second)};
}

std::optional<Instant> deadline_after(Duration span) { return Instant::now().checked_add(span); }

timespec to_timespec(Duration span) {
  constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
  return timespec{static_cast<time_t>(std::min(span.secs, max_secs)), static_cast<long>(span.nanos)};
}

void sleep_for(Duration span) {
  timespec remaining = to_timespec(span);
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
}

IoResult<void> pause_for(Duration span) {
  // A signal that came between two waits, while the caller was busy or
  // waiting for a processor after its last pause, interrupted nothing, and
  // its handler would otherwise wait for the next signal.
  if (!wait_may_go_on()) return std::unexpected(IoError::interrupted());
  timespec remaining = to_timespec(span);
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    if (!wait_may_go_on()) return std::unexpected(IoError::interrupted());
  }
  return {};
}

}  // namespace tolvane
