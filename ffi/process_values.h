// The Python values the module keeps for the rest of the process.
//
// Each is made by the module's exec step, with the interpreter lock held, and
// read only with that lock held. None of them sits behind a C++ initialisation
// guard or lock: making one runs Python code (an import, a class statement)
// that may hand the interpreter lock to another thread, and a thread that
// then waited on such a guard would hold the very lock the maker needs back.
// The interpreter lock is the guard instead: check, make, store; a value made
// twice by two threads is harmless, and the first one stored is kept.
#pragma once

#include <string>

#include "failure.h"

namespace ffi {

// Makes every value not made yet; the exec step calls it before anything can need them.
PyResult<void> make_process_values();

// pyo3_runtime.PanicException (borrowed). Made here if the exec step has not
// made it yet; a failure to make it ends the process, as nothing can be raised.
PyObject* panic_exception_type();

// The name of collections.abc.Sequence, as the refusal of a non-sequence shows it.
const std::string& sequence_type_name();

// A Python function without arguments that runs the pending signal handlers
// and raises what one raises (borrowed); null while it is not made.
PyObject* run_signal_handlers_function();

// The class _QmpClient (borrowed), or null while it is not made.
PyTypeObject* qmp_client_type();
// Keeps `made` as the class unless one is kept already; returns the one kept.
PyTypeObject* keep_qmp_client_type(PyRef made);

}  // namespace ffi
