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

// "PyErr { type: ..., value: ..., traceback: ... }" of the pending exception, which it takes.
std::string describe_pending_error() {
  PyFailure failure = PyFailure::fetch();
  PyRef value = failure.value();
  PyRef traceback = value ? PyRef::steal(PyException_GetTraceback(value.get())) : PyRef();
  return fmt::format("PyErr {{ type: {}, value: {}, traceback: {} }}", debug_repr(failure.type()),
                     value ? debug_repr(value.get()) : "None",
                     traceback ? debug_repr(traceback.get()) : "None");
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
    forward(record);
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

  // Failures stay pending (or give way to the exception set aside); the code
  // that made the record never hears of them.
  void forward(const tolvane::log::Record& record) {
    PyRef py_name = make_str(logger_name(record.target));
    PyRef logger = cached_logger(record.target);
    const bool was_cached = static_cast<bool>(logger);
    if (!was_cached) {
      logger = PyRef::steal(PyObject_CallMethod(logging_.get(), "getLogger", "O", py_name.get()));
      if (!logger) return;
    }
    const int level = python_level(record.level);
    PyRef enabled = PyRef::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", level));
    if (!enabled) return;
    const int truth = PyObject_IsTrue(enabled.get());
    if (truth < 0) return;
    if (truth == 1 && !emit(logger, py_name, level, record)) return;
    if (!was_cached) store(record.target, std::move(logger));
  }

  bool emit(const PyRef& logger, const PyRef& name, int level, const tolvane::log::Record& record) {
    PyRef path = record.file != nullptr ? make_str(record.file) : PyRef::borrow(Py_None);
    PyRef message = make_str(record.message);
    PyRef args = PyRef::steal(PyTuple_New(0));
    PyRef made = PyRef::steal(PyObject_CallMethod(logger.get(), "makeRecord", "OiOIOOOOO", name.get(), level,
                                                  path.get(), record.line, message.get(), args.get(),
                                                  Py_None, Py_None, Py_None));
    if (!made) return false;
    PyRef handled = PyRef::steal(PyObject_CallMethod(logger.get(), "handle", "O", made.get()));
    return static_cast<bool>(handled);
  }

  // Probes the most verbose level the logger takes, once per target.
  void store(std::string_view target, PyRef logger) {
    LevelFilter level = LevelFilter::off;
    for (auto [python, filter] : {std::pair{5, LevelFilter::trace}, {10, LevelFilter::debug},
                                  {20, LevelFilter::info}, {30, LevelFilter::warn}, {40, LevelFilter::error}}) {
      PyRef enabled = PyRef::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", python));
      const int truth = enabled ? PyObject_IsTrue(enabled.get()) : -1;
      if (truth != 0) {
        level = truth == 1 ? filter : LevelFilter::trace;
        break;
      }
    }
    std::lock_guard lock(mutex_);
    cache_.try_emplace(std::string(target), CachedLogger{std::move(logger), level});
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
    tolvane::panic(fmt::format("Failed to initialize python logging: {}", describe_pending_error()));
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
