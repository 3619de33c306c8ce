#include "sysctl/write_sysctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ranges>
#include <string>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/io.h"
#include "common/log.h"
#include "common/log_targets.h"
#include "common/os_error.h"

namespace tolvane::sysctl {
namespace {

NetError write_failure(std::string_view key, std::string_view value, std::string_view reason) {
  return NetError::message(fmt::format("sysctl write {} = {}: {}", key, value, reason));
}

// The reason a failed open or write gives: an OS error's text, or the fixed
// text of a write that made no progress.
std::expected<void, std::string> write_file(const std::string& path, std::string_view value) {
  if (path.find('\0') != std::string::npos) return std::unexpected("file name contained an unexpected NUL byte");
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(os_error_text(errno));
  if (auto written = write_all(fd.get(), value); !written) return std::unexpected(written.error().text());
  return {};  // the descriptor is closed here; what close says is not examined
}

// `key` is how the parameter is named to the caller; `relative` is the path below the root.
std::expected<void, NetError> write_below_root(std::string_view key, std::string_view relative,
                                               std::string_view value) {
  std::string path;
  path.reserve(SYSCTL_ROOT.size() + 1 + relative.size());
  path.append(SYSCTL_ROOT).append("/").append(relative);
  if (auto written = write_file(path, value); !written) {
    return std::unexpected(write_failure(key, value, written.error()));
  }
  log::debug(log::SYSCTL_TARGET, "sysctl {} = {}", key, value);
  return {};
}

bool has_parent_component(std::string_view relative) {
  return std::ranges::any_of(relative | std::views::split('/'),
                             [](auto component) { return std::string_view(component) == ".."; });
}

}  // namespace

std::expected<void, NetError> write_sysctl_value(std::string_view key, std::string_view value) {
  // Mapped, such a key would be an absolute path anywhere on the host.
  if (key.starts_with('.') || key.starts_with('/')) {
    return std::unexpected(
        write_failure(key, value, "the key must not begin with '.' or '/' (it would name a path outside /proc/sys)"));
  }
  std::string relative(key);
  std::ranges::replace(relative, '.', '/');
  return write_below_root(key, relative, value);
}

std::expected<void, NetError> write_sysctl_path(std::string_view relative_path, std::string_view value) {
  if (relative_path.starts_with('/') || has_parent_component(relative_path)) {
    return std::unexpected(write_failure(relative_path, value,
                                         "the path must be relative to /proc/sys and must not contain '..'"));
  }
  return write_below_root(relative_path, relative_path, value);
}

}  // namespace tolvane::sysctl
