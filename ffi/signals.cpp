#include "signals.h"

#include <pthread.h>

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

// signal.pthread_kill, looked up once; with the interpreter lock held.
PyObject* pthread_kill_function() {
  static PyObject* function = nullptr;  // never released: lives as long as the process
  if (function == nullptr) {
    PyRef module = PyRef::steal(PyImport_ImportModule("_signal"));
    PyRef found = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "pthread_kill")) : PyRef();
    if (function == nullptr) function = found.release();  // the import may have let another thread do it
  }
  return function;
}

// Asks the interpreter outright for signals it noted: PyPy runs a handler at
// a backward jump only if the signal also scheduled it, and a signal that
// came while another thread ran Python code is at times noted but not
// scheduled, so the handlers' loop would find nothing and the signal would
// wait for some later check, after the call. signal.pthread_kill makes that
// check on its way out (PyErr_CheckSignals is a no-op under PyPy); signal 0,
// to this very thread, sends nothing.
bool check_noted_signals() {
  PyObject* pthread_kill = pthread_kill_function();
  if (pthread_kill == nullptr) return false;
  PyRef self = PyRef::steal(PyLong_FromUnsignedLong(::pthread_self()));
  PyRef none = PyRef::steal(PyLong_FromLong(0));
  if (!self || !none) return false;
  PyRef done = PyRef::steal(PyObject_CallFunctionObjArgs(pthread_kill, self.get(), none.get(), nullptr));
  return static_cast<bool>(done);
}

// The interpreter's pending signal handlers, run now; false when one raised,
// its exception then pending. Handlers run on the main thread only.
bool run_handlers() {
  if (PyErr_CheckSignals() != 0) return false;
  PyObject* run = run_signal_handlers_function();
  if (run == nullptr) return true;
  PyRef done = PyRef::steal(PyObject_CallObject(run, nullptr));
  return done && check_noted_signals();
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
