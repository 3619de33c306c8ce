#include "qmp/time.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tolvane::qmp {
namespace {

constexpr std::uint64_t nanos_per_second = 1'000'000'000;

QmpError too_large(const std::string& socket_path, double seconds) {
  return QmpError::Io{socket_path, fmt::format("timeout of {} seconds is too large", seconds)};
}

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

std::expected<Duration, QmpError> timeout_duration(const std::string& socket_path, double seconds) {
  auto duration = seconds_to_duration(seconds);
  if (!duration) return std::unexpected(too_large(socket_path, seconds));
  return *duration;
}

std::expected<Instant, QmpError> deadline_after(const std::string& socket_path, Duration duration, double seconds) {
  auto deadline = Instant::now().checked_add(duration);
  if (!deadline) return std::unexpected(too_large(socket_path, seconds));
  return *deadline;
}

void sleep_for(Duration duration) {
  constexpr auto max_seconds = std::numeric_limits<time_t>::max();
  timespec wanted{duration.secs > static_cast<std::uint64_t>(max_seconds) ? max_seconds
                                                                            : static_cast<time_t>(duration.secs),
                  static_cast<long>(duration.nanos)};
  timespec remaining{};
  while (nanosleep(&wanted, &remaining) != 0 && errno == EINTR) wanted = remaining;
}

}  // namespace tolvane::qmp
