// The frame around every body: parsing, then the body, then its error raised
// as the pending exception or its panic as PanicException.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "failure.h"

namespace ffi {

// The entry point of a callable of the table, for its method record.
PyCFunction entry_point(std::size_t index);
// The constructor's entry, for the type's new slot.
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Runs `work` in the frame: returns its object, or null with the exception set.
PyObject* run_in_frame(PyResult<PyRef> (*work)(void*), void* context);

template <class F>
PyObject* guarded(F&& work) {
  return run_in_frame([](void* context) { return (*static_cast<F*>(context))(); }, &work);
}

// The message of a panic in flight (what() of an exception, or a fixed text).
std::string panic_message(std::exception_ptr panic);

}  // namespace ffi
