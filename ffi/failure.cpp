#include "failure.h"

#include <fmt/format.h>

namespace ffi {

PyFailure PyFailure::fetch() {
  PyFailure failure;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    return make(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  failure.type_ = PyRef::steal(type);
  failure.value_ = PyRef::steal(value);
  failure.traceback_ = PyRef::steal(traceback);
  return failure;
}

PyFailure PyFailure::make(PyObject* type, std::string text) {
  PyFailure failure;
  failure.type_ = PyRef::borrow(type);
  failure.text_ = std::move(text);
  return failure;
}

PyFailure PyFailure::from_exception(PyRef value) {
  PyFailure failure;
  failure.type_ = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get())));
  failure.traceback_ = PyRef::steal(PyException_GetTraceback(value.get()));
  failure.value_ = std::move(value);
  return failure;
}

void PyFailure::restore() && {
  if (!value_) {
    PyRef text = make_str(text_);
    if (!text) return;  // the decoding failure is pending instead
    PyErr_SetObject(type_.get(), text.get());
    return;
  }
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

PyRef PyFailure::value() {
  if (!value_) {
    PyRef text = make_str(text_);
    value_ = PyRef::steal(PyObject_CallFunctionObjArgs(type_.get(), text.get(), nullptr));
    if (!value_) PyErr_Clear();
  }
  return value_;
}

std::string PyFailure::describe() {
  PyRef exception = value();
  PyRef traceback = traceback_ ? traceback_
                               : exception ? PyRef::steal(PyException_GetTraceback(exception.get())) : PyRef();
  return fmt::format("PyErr {{ type: {}, value: {}, traceback: {} }}", debug_repr(type_.get()),
                     exception ? debug_repr(exception.get()) : "None",
                     traceback ? debug_repr(traceback.get()) : "None");
}

std::string display(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "replace"));
  if (!bytes) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  return std::string(PyBytes_AsString(bytes.get()), PyBytes_Size(bytes.get()));
}

std::string debug_repr(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Repr(object));
  if (!text) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  return display(text.get());
}

std::string qualified_type_name(PyObject* type) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (!name) {
    PyErr_Clear();
    return "<unknown>";
  }
  return display(name.get());
}

PyFailure not_an_instance(PyObject* object, const char* target) {
  if (object == Py_None) {
    return PyFailure::make(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", target));
  }
  return PyFailure::make(
      PyExc_TypeError,
      fmt::format("'{}' object is not an instance of '{}'",
                  qualified_type_name(reinterpret_cast<PyObject*>(Py_TYPE(object))), target));
}

PyRef make_str(std::string_view text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef call_method(PyObject* object, const char* name, std::initializer_list<PyObject*> args) {
  for (PyObject* arg : args) {
    if (arg == nullptr) return {};
  }
  PyRef method = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!method) return {};
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return {};
  Py_ssize_t at = 0;
  for (PyObject* arg : args) {
    Py_INCREF(arg);
    PyTuple_SET_ITEM(tuple.get(), at++, arg);  // takes the reference
  }
  return PyRef::steal(PyObject_Call(method.get(), tuple.get(), nullptr));
}

}  // namespace ffi
