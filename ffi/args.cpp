#include "args.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "arg_text.h"
#include "process_values.h"

namespace ffi {
namespace {

constexpr const char* out_of_range_text = "out of range integral type conversion attempted";

// A sequence's length only sizes the first reservation, and to at most this
// many items: a huge or false __len__ must not decide the outcome of the call.
constexpr Py_ssize_t reserve_limit = 1024;

// An int as it is, else what the interpreter's index conversion makes of the
// object: a float or a Decimal is refused with its TypeError rather than cut
// to an integer, an object with __index__ is taken.
PyResult<PyRef> as_integer(PyObject* object) {
  if (PyLong_Check(object)) return PyRef::borrow(object);
  PyRef number = PyRef::steal(PyNumber_Index(object));
  if (!number) return fail_pending();
  return number;
}

PyResult<long> to_long(PyObject* object) {
  auto number = as_integer(object);
  if (!number) return std::unexpected(std::move(number.error()));
  const long value = PyLong_AsLong(number->get());
  if (value == -1 && PyErr_Occurred()) return fail_pending();
  return value;
}

template <class T>
PyResult<T> to_small_unsigned(PyObject* object) {
  auto value = to_long(object);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value < 0 || static_cast<unsigned long>(*value) > std::numeric_limits<T>::max()) {
    return fail(PyExc_OverflowError, out_of_range_text);
  }
  return static_cast<T>(*value);
}

bool is_numpy_bool_type(PyObject* type) {
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  PyErr_Clear();
  if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) return false;
  const std::string type_name = display(name.get());
  return display(module.get()) == "numpy" && (type_name == "bool_" || type_name == "bool");
}

PyResult<bool> numpy_bool(PyObject* object, PyObject* type) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(type, "__bool__"));
  if (!method) {
    PyErr_Clear();
    return fail(PyExc_TypeError,
                fmt::format("object of type '{}' does not define a '__bool__' conversion", display(type)));
  }
  if (descrgetfunc get = Py_TYPE(method.get())->tp_descr_get) {
    method = PyRef::steal(get(method.get(), object, type));
    if (!method) return fail_pending();
  }
  PyRef result = PyRef::steal(PyObject_CallNoArgs(method.get()));
  if (!result) return fail_pending();
  if (result.get() == Py_True) return true;
  if (result.get() == Py_False) return false;
  return std::unexpected(not_an_instance(object, "bool"));
}

std::string_view utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return {data, static_cast<std::size_t>(size)};
}

struct Keyword {
  PyObject* name;
  PyObject* value;
};

PyResult<CallArgs> parse(const Callable& callable, PyObject* const* positional, std::size_t count,
                         const std::vector<Keyword>& keywords) {
  CallArgs parsed(callable);
  const std::size_t params = callable.params.size();
  if (count > params) return fail(PyExc_TypeError, too_many_positional_text(callable, count));
  for (std::size_t i = 0; i < count; ++i) parsed.fill(i, positional[i]);

  for (const Keyword& keyword : keywords) {
    const std::string_view name = utf8_view(keyword.name);
    std::size_t index = 0;
    while (index < params && callable.params[index] != name) ++index;
    if (index == params) {
      return fail(PyExc_TypeError, unexpected_keyword_text(callable, display(keyword.name)));
    }
    if (parsed.slot(index) != nullptr) {
      return fail(PyExc_TypeError, multiple_values_text(callable, callable.params[index]));
    }
    parsed.fill(index, keyword.value);
  }

  if (count < callable.required) {
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < callable.required; ++i) {
      if (parsed.slot(i) == nullptr) missing.push_back(callable.params[i]);
    }
    if (!missing.empty()) return fail(PyExc_TypeError, missing_arguments_text(callable, missing));
  }
  return parsed;
}

}  // namespace

PyResult<std::string> to_string(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::unexpected(not_an_instance(object, "str"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return fail_pending();
  return std::string(data, static_cast<std::size_t>(size));
}

PyResult<std::uint8_t> to_u8(PyObject* object) { return to_small_unsigned<std::uint8_t>(object); }

PyResult<std::uint32_t> to_u32(PyObject* object) { return to_small_unsigned<std::uint32_t>(object); }

PyResult<std::uint64_t> to_u64(PyObject* object) {
  auto number = as_integer(object);
  if (!number) return std::unexpected(std::move(number.error()));
  const unsigned long long value = PyLong_AsUnsignedLongLong(number->get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_pending();
  return static_cast<std::uint64_t>(value);
}

PyResult<double> to_double(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return fail_pending();
  return value;
}

PyResult<bool> to_bool(PyObject* object) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  if (is_numpy_bool_type(type)) return numpy_bool(object, type);
  return std::unexpected(not_an_instance(object, "bool"));
}

PyResult<std::vector<std::string>> to_string_sequence(PyObject* object) {
  if (PyUnicode_Check(object)) return fail(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(object)) return std::unexpected(not_an_instance(object, sequence_type_name().c_str()));
  std::vector<std::string> items;
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) {
    PyErr_Clear();
  } else {
    items.reserve(static_cast<std::size_t>(std::min(size, reserve_limit)));
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return fail_pending();
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    auto text = to_string(item.get());
    if (!text) return std::unexpected(std::move(text.error()));
    items.push_back(std::move(*text));
  }
  if (PyErr_Occurred()) return fail_pending();
  return items;
}

PyFailure CallArgs::behind_name(std::size_t index, PyFailure failure) const {
  if (failure.type() != PyExc_TypeError) return failure;
  PyRef original = failure.value();
  const std::string text =
      fmt::format("argument '{}': {}", callable_->params[index], original ? display(original.get()) : "");
  PyRef message = make_str(text);
  PyRef renamed = PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!renamed) return PyFailure::fetch();
  // SetCause takes over the reference it is given.
  PyException_SetCause(renamed.get(), original ? PyException_GetCause(original.get()) : nullptr);
  return PyFailure::from_exception(std::move(renamed));
}

PyResult<CallArgs> parse_vector_call(const Callable& callable, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  const std::size_t count = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  std::vector<Keyword> keywords;
  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < keyword_count; ++i) {
    keywords.push_back({PyTuple_GET_ITEM(kwnames, i), args[count + static_cast<std::size_t>(i)]});
  }
  return parse(callable, args, count, keywords);
}

PyResult<CallArgs> parse_tuple_call(const Callable& callable, PyObject* args, PyObject* kwargs) {
  std::vector<PyObject*> positional;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) positional.push_back(PyTuple_GET_ITEM(args, i));
  std::vector<Keyword> keywords;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject *name = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &value)) keywords.push_back({name, value});
  }
  return parse(callable, positional.data(), positional.size(), keywords);
}

}  // namespace ffi
