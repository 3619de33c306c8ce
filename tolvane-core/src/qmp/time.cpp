#include "qmp/time.h"

#include <fmt/format.h>

namespace tolvane::qmp {
namespace {

QmpError too_large(const std::string& socket_path, double seconds) {
  return QmpError::Io{socket_path, fmt::format("timeout of {} seconds is too large", seconds)};
}

}  // namespace

std::expected<Duration, QmpError> timeout_duration(const std::string& socket_path, double seconds) {
  auto duration = seconds_to_duration(seconds);
  if (!duration) return std::unexpected(too_large(socket_path, seconds));
  return *duration;
}

std::expected<Instant, QmpError> timeout_deadline(const std::string& socket_path, Duration duration, double seconds) {
  auto deadline = deadline_after(duration);
  if (!deadline) return std::unexpected(too_large(socket_path, seconds));
  return *deadline;
}

}  // namespace tolvane::qmp
