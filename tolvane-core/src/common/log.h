// A small logging facade: record sites name a target and a level, and a
// process-wide sink (installed once) decides where the records go.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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
// Hands a record to the installed sink, if any, or keeps it while the
// calling thread holds its records (HeldRecords).
void dispatch(const Record& record);

// While it holds, the records made on the constructing thread are kept
// instead of handed to the sink: code that must not let the sink run (it may
// call back into anything, or wait on locks of its own) holds them, gives
// back what it must, then hands them over, in order and unchanged. Holds
// nest: what an inner hold hands over while an outer one still holds is kept
// by the outer one. Holds end in the reverse order of their making.
class HeldRecords {
 public:
  HeldRecords();
  // Hands over whatever release() did not. A sink that throws here is passed
  // over: this is the way out of a failure, which stays the outcome.
  ~HeldRecords();
  HeldRecords(const HeldRecords&) = delete;
  HeldRecords& operator=(const HeldRecords&) = delete;

  // Stops holding and hands the kept records over in order; when the sink
  // throws, the rest are still handed over and the first failure is rethrown.
  void release();

 private:
  struct Kept {
    std::string target;
    Level level;
    std::string message;
    std::optional<std::string> file;
    std::uint32_t line;
  };
  friend void dispatch(const Record& record);

  std::exception_ptr hand_over() noexcept;

  std::vector<Kept> kept_;
  HeldRecords* outer_;
  bool holding_ = true;
};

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
