#include "firecracker/wait.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "common/panic.h"
#include "firecracker/http.h"

namespace tolvane::firecracker {
namespace {

bool path_exists(std::string_view socket_path) {
  // A path with a NUL byte names no file.
  if (socket_path.find('\0') != std::string_view::npos) return false;
  struct stat status{};
  return ::stat(std::string(socket_path).c_str(), &status) == 0;
}

// The probe's connect waits no longer than the wait has left, so a peer that
// does not accept costs failed attempts rather than the whole wait. Any
// status but 200 and every error of the exchange mean "not yet", except a
// signal check that ended it, which ends the wait.
std::expected<bool, FirecrackerError> probe_answers(std::string_view socket_path, Instant deadline) {
  if (!path_exists(socket_path)) return false;
  const Duration limit = api_timeout(SOCKET_PROBE_TIMEOUT);
  const Duration connect_limit = std::min(limit, Instant::now().until(deadline));
  const auto response = unix_http_request(socket_path, "GET", "/", std::nullopt, limit, connect_limit);
  if (!response && response.error().is_interrupted()) return std::unexpected(response.error());
  return response && response->status == 200;
}

}  // namespace

std::expected<void, FirecrackerError> wait_for_socket(std::string_view socket_path, double timeout) {
  const auto deadline = deadline_after(api_timeout(timeout));
  if (!deadline) panic("overflow when adding duration to instant");
  while (Instant::now() < *deadline) {
    const auto answered = probe_answers(socket_path, *deadline);
    if (!answered) return std::unexpected(answered.error());
    if (*answered) return {};
    if (auto paused = pause_for(SOCKET_POLL_INTERVAL); !paused) return std::unexpected(paused.error());
  }
  return std::unexpected(IoError::message("wait_for_socket timed out"));
}

}  // namespace tolvane::firecracker
