#include "log_bridge.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/log.h"
#include "common/panic.h"

namespace ffi {
namespace {

using tolvane::log::Level;
using tolvane::log::LevelFilter;

int python_level(Level level) {
  switch (level) {
    case Level::error: return 40;
    case Level::warn: return 30;
    case Level::info: return 20;
    case Level::debug: return 10;
    case Level::trace: return 5;
  }
  return 0;
}

// The Python logger of a target: "tolvane_core::route" -> "tolvane_core.route".
std::string logger_name(std::string_view target) {
  std::string name;
  for (std::size_t at = 0; at < target.size();) {
    if (target.substr(at, 2) == "::") {
      name += '.';
      at += 2;
    } else {
      name += target[at++];
    }
  }
  return name;
}

// Takes the pending exception aside and puts it back when the scope ends.
class PendingErrorAside {
 public:
  PendingErrorAside() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~PendingErrorAside() {
    if (type_ != nullptr) PyErr_Restore(type_, value_, traceback_);
  }
  PendingErrorAside(const PendingErrorAside&) = delete;
  PendingErrorAside& operator=(const PendingErrorAside&) = delete;

 private:
  PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

struct CachedLogger {
  PyRef logger;  // used only with the interpreter lock held
  LevelFilter level;
};

class LogBridge final : public tolvane::log::Sink {
 public:
  explicit LogBridge(PyRef logging) : logging_(std::move(logging)) {}

  void log(const tolvane::log::Record& record) override {
    const std::optional<LevelFilter> cached_level = cached_filter(record.target);
    if (cached_level && !tolvane::log::admits(*cached_level, record.level)) return;
    if (!tolvane::log::admits(LevelFilter::debug, record.level)) return;

    GilHold gil;
    PendingErrorAside aside;
    PyRef name = make_str(logger_name(record.target));
    forward(record, name);
    // A failing filter or handler must not become the outcome of the call
    // that made the record, which may well have succeeded.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(name.get());
  }

 private:
  std::optional<LevelFilter> cached_filter(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto found = cache_.find(target);
    if (found == cache_.end()) return std::nullopt;
    return found->second.level;
  }

  PyRef cached_logger(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto found = cache_.find(target);
    return found == cache_.end() ? PyRef() : found->second.logger;
  }

  // The first failure ends the forwarding and stays pending for the caller
  // to report; nothing is cached then.
  void forward(const tolvane::log::Record& record, const PyRef& name) {
    PyRef logger = cached_logger(record.target);
    const bool was_cached = static_cast<bool>(logger);
    if (!was_cached) {
      logger = call_method(logging_.get(), "getLogger", {name.get()});
      if (!logger) return;
    }
    const int level = python_level(record.level);
    const int enabled = is_enabled_for(logger, level);
    if (enabled < 0) return;
    if (enabled == 1 && !emit(logger, name, level, record)) return;
    if (!was_cached) store(record.target, std::move(logger));
  }

  // 1, 0, or -1 with the exception pending.
  static int is_enabled_for(const PyRef& logger, int level) {
    PyRef python_level = PyRef::steal(PyLong_FromLong(level));
    PyRef enabled = call_method(logger.get(), "isEnabledFor", {python_level.get()});
    return enabled ? PyObject_IsTrue(enabled.get()) : -1;
  }

  static bool emit(const PyRef& logger, const PyRef& name, int level, const tolvane::log::Record& record) {
    PyRef python_level = PyRef::steal(PyLong_FromLong(level));
    PyRef path = record.file != nullptr ? make_str(record.file) : PyRef::borrow(Py_None);
    PyRef line = PyRef::steal(PyLong_FromUnsignedLong(record.line));
    PyRef message = make_str(record.message);
    PyRef args = PyRef::steal(PyTuple_New(0));
    PyRef made = call_method(logger.get(), "makeRecord",
                             {name.get(), python_level.get(), path.get(), line.get(), message.get(), args.get(),
                              Py_None, Py_None, Py_None});
    if (!made) return false;
    // Whatever makeRecord returned, a tuple included, is handle's one argument.
    return static_cast<bool>(call_method(logger.get(), "handle", {made.get()}));
  }

  // Probes the most verbose level the logger takes, once per target. A failing
  // probe stays pending for the caller to report, and caches trace.
  void store(std::string_view target, PyRef logger) {
    LevelFilter level = LevelFilter::off;
    for (auto [python, filter] : {std::pair{5, LevelFilter::trace}, {10, LevelFilter::debug},
                                  {20, LevelFilter::info}, {30, LevelFilter::warn}, {40, LevelFilter::error}}) {
      const int enabled = is_enabled_for(logger, python);
      if (enabled != 0) {
        level = enabled == 1 ? filter : LevelFilter::trace;
        break;
      }
    }
    CachedLogger entry{std::move(logger), level};
    std::lock_guard lock(mutex_);
    // Another thread may have stored this target meanwhile; then `entry` is
    // dropped after the lock is gone, since dropping a Python reference may
    // run Python code that hands the interpreter lock to a thread that then
    // waits for this mutex.
    cache_.try_emplace(std::string(target), std::move(entry));
  }

  PyRef logging_;
  std::mutex mutex_;
  std::map<std::string, CachedLogger, std::less<>> cache_;
};

}  // namespace

void install_log_bridge() {
  PyRef module_name = make_str("logging");
  PyRef logging = PyRef::steal(PyImport_Import(module_name.get()));
  if (!logging) {
    tolvane::panic(fmt::format("Failed to initialize python logging: {}", PyFailure::fetch().describe()));
  }
  // The bridge lives for the rest of the process, like the interpreter itself.
  auto* bridge = new LogBridge(std::move(logging));
  if (!tolvane::log::set_sink(bridge)) {
    delete bridge;
    tolvane::panic("called `Result::unwrap()` on an `Err` value: SetLoggerError(())");
  }
  tolvane::log::set_max_level(LevelFilter::debug);
}

}  // namespace ffi
