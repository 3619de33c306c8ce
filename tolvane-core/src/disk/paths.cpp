#include "disk/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "disk/file_io.h"

namespace tolvane::disk {
namespace {

enum class Kind { root, current, up, name };

struct Component {
  std::size_t begin;
  std::size_t end;
  Kind kind;
};

// Splits at '/', as path components are usually read: empty pieces vanish,
// and "." counts only as the very first component.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> parts;
  std::size_t at = 0;
  if (path.starts_with('/')) {
    parts.push_back({0, 1, Kind::root});
    at = 1;
  }
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(at, end - at);
    if (piece == ".") {
      if (parts.empty()) parts.push_back({at, end, Kind::current});
    } else if (piece == "..") {
      parts.push_back({at, end, Kind::up});
    } else if (!piece.empty()) {
      parts.push_back({at, end, Kind::name});
    }
    at = end + 1;
  }
  return parts;
}

std::optional<std::string> parent_from(const std::string& path, const std::vector<Component>& parts) {
  if (parts.empty() || parts.back().kind == Kind::root) return std::nullopt;
  if (parts.size() == 1) return std::string();
  return path.substr(0, parts[parts.size() - 2].end);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Made from the top down only when the first attempt finds an ancestor
// missing, so a directory that another process creates meanwhile is no error.
IoResult<void> create_dir_all(const std::string& dir) {
  if (dir.empty()) return {};
  if (auto ok = check_path(dir); !ok) return ok;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  if (errno != ENOENT) {
    const int code = errno;
    if (is_directory(dir)) return {};
    return std::unexpected(IoError::os(code));
  }
  const auto parent = parent_of(dir);
  if (!parent) return io_failure("failed to create whole tree");
  if (auto ok = create_dir_all(*parent); !ok) return ok;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int code = errno;
  if (is_directory(dir)) return {};
  return std::unexpected(IoError::os(code));
}

}  // namespace

std::optional<std::string> parent_of(const std::string& path) { return parent_from(path, components(path)); }

IoResult<void> create_parent_dirs(const std::string& target) {
  const auto parent = parent_of(target);
  if (!parent) return {};
  return create_dir_all(*parent);
}

IoResult<std::string> sibling_temp_path(const std::string& target, const std::string& suffix) {
  const auto parts = components(target);
  if (parts.empty() || parts.back().kind != Kind::name) {
    return io_failure(fmt::format("target path has no filename: {}", target));
  }
  const Component& last = parts.back();
  std::string name = target.substr(last.begin, last.end - last.begin);
  name += suffix;
  std::string parent = *parent_from(target, parts);
  if (parent.empty()) return name;
  if (!parent.ends_with('/')) parent += '/';
  return parent + name;
}

}  // namespace tolvane::disk
