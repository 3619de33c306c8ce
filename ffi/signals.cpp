#include "signals.h"

#include <utility>

#include "common/signal_check.h"
#include "process_values.h"

namespace ffi {
namespace {

// Held only between the check and the end of the call's frame, and always
// with the interpreter lock, which the references need.
std::optional<PyFailure>& signal_exception() {
  thread_local std::optional<PyFailure> raised;
  return raised;
}

// The interpreter's pending signal handlers, run now; false when one raised,
// its exception then pending. Handlers run on the main thread only.
bool run_handlers() {
  if (PyErr_CheckSignals() != 0) return false;
  PyObject* run = run_signal_handlers_function();
  if (run == nullptr) return true;
  PyRef done = PyRef::steal(PyObject_CallObject(run, nullptr));
  return static_cast<bool>(done);
}

class RunSignalHandlers final : public tolvane::SignalCheck {
 public:
  RunSignalHandlers() { tolvane::set_signal_check(*this); }

  bool may_go_on() const override {
    // A thread that holds the interpreter lock (or has none) cannot take it
    // again here; its call is one that runs no handlers.
    PyThreadState* state = std::exchange(released_thread_state(), nullptr);
    if (state == nullptr) return true;
    PyEval_RestoreThread(state);
    const bool go_on = run_handlers();
    // The first exception wins; the call ends with it.
    if (!go_on && !signal_exception()) signal_exception() = PyFailure::fetch();
    PyErr_Clear();
    released_thread_state() = PyEval_SaveThread();
    return go_on;
  }
};

// Installed as the module is loaded, before any call can run.
const RunSignalHandlers run_signal_handlers;

}  // namespace

std::optional<PyFailure> take_signal_exception() { return std::exchange(signal_exception(), std::nullopt); }

}  // namespace ffi
