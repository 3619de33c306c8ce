// A Python exception carried as a value until the call frame raises it.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>

#include "py.h"

namespace ffi {

class PyFailure {
 public:
  // Takes the pending exception; a SystemError when none is pending.
  static PyFailure fetch();
  // An exception of `type` with one str argument, created only when raised.
  static PyFailure make(PyObject* type, std::string text);
  // An exception object already created.
  static PyFailure from_exception(PyRef value);

  // Makes this the pending Python exception.
  void restore() &&;

  // The exception's type (for a fetched one, after normalisation).
  PyObject* type() const { return type_.get(); }
  // The created exception object, normalising a lazy one.
  PyRef value();

  // "PyErr { type: ..., value: ..., traceback: ... }", each part as repr() shows it.
  std::string describe();

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
  std::string text_;  // only for a lazy failure (value_ empty)
};

template <class T>
using PyResult = std::expected<T, PyFailure>;

inline std::unexpected<PyFailure> fail(PyObject* type, std::string text) {
  return std::unexpected(PyFailure::make(type, std::move(text)));
}

inline std::unexpected<PyFailure> fail_pending() { return std::unexpected(PyFailure::fetch()); }

// str() of an object, lossily as UTF-8; used to build messages.
std::string display(PyObject* object);
// repr() of an object, lossily as UTF-8.
std::string debug_repr(PyObject* object);
// The type's qualified name, as "'{}' object is not an instance of '{}'" shows it.
std::string qualified_type_name(PyObject* type);

// "'{}' object is not an instance of '{}'", or "'None' is not an instance of '{}'".
PyFailure not_an_instance(PyObject* object, const char* target);

// A new str from UTF-8 text; invalid bytes become U+FFFD.
PyRef make_str(std::string_view text);

// object.name(*args), each of `args` passed as exactly one argument. Null when
// the call fails, or when an argument is null (its making failed and left its
// exception pending); the exception is then pending.
PyRef call_method(PyObject* object, const char* name, std::initializer_list<PyObject*> args);

}  // namespace ffi
