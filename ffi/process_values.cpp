#include "process_values.h"

#include <cstdio>
#include <cstdlib>

namespace ffi {
namespace {

constexpr const char* panic_doc =
    "The exception raised when native code called from Python panics.\n\n"
    "Like SystemExit, it derives from BaseException, so that it normally\n"
    "propagates up to the top of the program instead of being caught by a\n"
    "handler for Exception.";

constexpr const char* fallback_sequence_name = "Sequence";

// PyPy's PyErr_CheckSignals runs no handler: its interpreter runs pending
// signal handlers between bytecodes, at every backward jump even in compiled
// code. Calling this runs them, and raises what a handler raises.
constexpr const char* signal_handlers_source =
    "def run_signal_handlers():\n"
    "    for _ in (None,):\n"
    "        pass\n";

// Owned references, never released: the values live as long as the process.
struct ProcessValues {
  PyObject* panic_exception = nullptr;
  PyObject* qmp_client_type = nullptr;
  PyObject* run_signal_handlers = nullptr;
  std::string sequence_name;  // empty until made
};

constinit ProcessValues values;

// Stores `made` in `slot` unless another thread stored a value while this one
// was making its own (the making may have let it run).
PyObject* keep_first(PyObject*& slot, PyRef made) {
  if (slot == nullptr) slot = made.release();
  return slot;
}

PyResult<PyObject*> make_panic_exception() {
  if (values.panic_exception != nullptr) return values.panic_exception;
  PyRef made = PyRef::steal(
      PyErr_NewExceptionWithDoc("pyo3_runtime.PanicException", panic_doc, PyExc_BaseException, nullptr));
  if (!made) return fail_pending();
  return keep_first(values.panic_exception, std::move(made));
}

PyResult<PyObject*> make_run_signal_handlers() {
  if (values.run_signal_handlers != nullptr) return values.run_signal_handlers;
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return fail_pending();
  PyRef names = PyRef::steal(PyDict_New());
  PyRef done = call_method(builtins.get(), "exec", {make_str(signal_handlers_source).get(), names.get()});
  if (!done) return fail_pending();
  PyObject* made = PyDict_GetItemString(names.get(), "run_signal_handlers");  // borrowed
  if (made == nullptr) return fail(PyExc_SystemError, "run_signal_handlers was not defined");
  return keep_first(values.run_signal_handlers, PyRef::borrow(made));
}

// The name only words a refusal, so a failure to look it up leaves the usual one.
std::string look_up_sequence_name() {
  PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
  PyRef type = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "Sequence")) : PyRef();
  PyRef name = type ? PyRef::steal(PyObject_GetAttrString(type.get(), "__name__")) : PyRef();
  PyErr_Clear();
  return name ? display(name.get()) : std::string(fallback_sequence_name);
}

}  // namespace

PyResult<void> make_process_values() {
  if (auto made = make_panic_exception(); !made) return std::unexpected(std::move(made.error()));
  if (auto made = make_run_signal_handlers(); !made) return std::unexpected(std::move(made.error()));
  sequence_type_name();
  return {};
}

PyObject* panic_exception_type() {
  auto made = make_panic_exception();
  if (!made) {
    std::move(made.error()).restore();
    PyErr_Print();
    std::fputs("_ffi: failed to create the PanicException type\n", stderr);
    std::abort();
  }
  return *made;
}

const std::string& sequence_type_name() {
  if (values.sequence_name.empty()) {
    std::string name = look_up_sequence_name();
    if (values.sequence_name.empty()) values.sequence_name = std::move(name);
  }
  return values.sequence_name;
}

PyObject* run_signal_handlers_function() { return values.run_signal_handlers; }

PyTypeObject* qmp_client_type() { return reinterpret_cast<PyTypeObject*>(values.qmp_client_type); }

PyTypeObject* keep_qmp_client_type(PyRef made) {
  return reinterpret_cast<PyTypeObject*>(keep_first(values.qmp_client_type, std::move(made)));
}

}  // namespace ffi
