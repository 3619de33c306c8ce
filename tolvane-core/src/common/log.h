// A small logging facade: record sites name a target and a level, and a
// process-wide sink (installed once) decides where the records go.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace tolvane::log {

// Ordered from least to most verbose, so `a <= b` means "a is at least as severe".
enum class Level : std::uint8_t { error = 1, warn, info, debug, trace };

// The most verbose level that record sites build; `off` admits nothing.
enum class LevelFilter : std::uint8_t { off = 0, error, warn, info, debug, trace };

constexpr bool admits(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

struct Record {
  std::string_view target;
  Level level;
  std::string_view message;
  const char* file;  // null when unknown
  std::uint32_t line;  // 0 when unknown
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void log(const Record& record) = 0;
};

// Returned when a sink is already installed (or being installed) for this process.
struct SetLoggerError {};

// Installs the process-wide sink. It is never replaced or removed.
std::expected<void, SetLoggerError> set_sink(Sink* sink);
void set_max_level(LevelFilter filter);
LevelFilter max_level();
// Hands a record to the installed sink, if any.
void dispatch(const Record& record);

// A format string that also remembers where the statement making it stands.
template <class... Args>
struct Located {
  fmt::format_string<Args...> format;
  std::source_location where;

  template <class S>
  consteval Located(const S& text, std::source_location loc = std::source_location::current())
      : format(text), where(loc) {}
};

template <class... Args>
void write(Level level, std::string_view target, Located<std::type_identity_t<Args>...> fmt_loc,
           Args&&... args) {
  // Nothing is formatted unless the level is admitted.
  if (!admits(max_level(), level)) return;
  const std::string message = fmt::format(fmt_loc.format, std::forward<Args>(args)...);
  dispatch(Record{target, level, message, fmt_loc.where.file_name(), fmt_loc.where.line()});
}

template <class... Args>
void debug(std::string_view target, Located<std::type_identity_t<Args>...> f, Args&&... args) {
  write<Args...>(Level::debug, target, f, std::forward<Args>(args)...);
}

template <class... Args>
void warn(std::string_view target, Located<std::type_identity_t<Args>...> f, Args&&... args) {
  write<Args...>(Level::warn, target, f, std::forward<Args>(args)...);
}

}  // namespace tolvane::log
