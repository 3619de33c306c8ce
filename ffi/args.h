// Parsing a call's arguments into one slot per parameter, and converting the
// slots to C++ values in declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "callables.h"
#include "failure.h"

namespace ffi {

// Conversion of one argument object; each boundary type has its own rules.
PyResult<std::string> to_string(PyObject* object);
PyResult<std::uint8_t> to_u8(PyObject* object);
PyResult<std::uint32_t> to_u32(PyObject* object);
PyResult<std::uint64_t> to_u64(PyObject* object);
PyResult<double> to_double(PyObject* object);
PyResult<bool> to_bool(PyObject* object);
PyResult<std::vector<std::string>> to_string_sequence(PyObject* object);

template <class T>
struct FromPy;
template <>
struct FromPy<std::string> {
  static PyResult<std::string> convert(PyObject* o) { return to_string(o); }
};
template <>
struct FromPy<std::uint8_t> {
  static PyResult<std::uint8_t> convert(PyObject* o) { return to_u8(o); }
};
template <>
struct FromPy<std::uint32_t> {
  static PyResult<std::uint32_t> convert(PyObject* o) { return to_u32(o); }
};
template <>
struct FromPy<std::uint64_t> {
  static PyResult<std::uint64_t> convert(PyObject* o) { return to_u64(o); }
};
template <>
struct FromPy<double> {
  static PyResult<double> convert(PyObject* o) { return to_double(o); }
};
template <>
struct FromPy<bool> {
  static PyResult<bool> convert(PyObject* o) { return to_bool(o); }
};
template <>
struct FromPy<std::vector<std::string>> {
  static PyResult<std::vector<std::string>> convert(PyObject* o) { return to_string_sequence(o); }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class... Ts>
class Args;

class CallArgs {
 public:
  explicit CallArgs(const Callable& callable) : callable_(&callable) {}

  const Callable& callable() const { return *callable_; }
  // Borrowed; null when the argument was not given.
  PyObject* slot(std::size_t index) const { return slots_[index].get(); }
  void fill(std::size_t index, PyObject* value) { slots_[index] = PyRef::borrow(value); }

 private:
  // Only through Args, whose types the registration has checked.
  template <class... Ts>
  friend class Args;

  // Converts the leading parameters to Ts..., stopping at the first failure.
  // std::optional<T> takes an absent argument as nullopt; std::optional<std::string>
  // takes None as nullopt too. A TypeError is re-raised behind the parameter name.
  template <class... Ts>
  PyResult<std::tuple<Ts...>> convert() const {
    std::tuple<Ts...> values;
    std::optional<PyFailure> failure;
    auto one = [&]<std::size_t I>() {
      using T = std::tuple_element_t<I, std::tuple<Ts...>>;
      auto converted = convert_slot<T>(slot(I));
      if (!converted) {
        failure = behind_name(I, std::move(converted.error()));
        return false;
      }
      std::get<I>(values) = std::move(*converted);
      return true;
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (one.template operator()<I>() && ...);
    }(std::index_sequence_for<Ts...>{});
    if (failure) return std::unexpected(std::move(*failure));
    return values;
  }

  template <class T>
  static PyResult<T> convert_slot(PyObject* object) {
    if constexpr (IsOptional<T>::value) {
      using Inner = typename T::value_type;
      if (object == nullptr) return T{};
      if (std::is_same_v<Inner, std::string> && object == Py_None) return T{};
      auto inner = FromPy<Inner>::convert(object);
      if (!inner) return std::unexpected(std::move(inner.error()));
      return T{std::move(*inner)};
    } else {
      return FromPy<T>::convert(object);
    }
  }

  PyFailure behind_name(std::size_t index, PyFailure failure) const;

  const Callable* callable_;
  std::array<PyRef, max_params> slots_;
};

// A body's view of its call's slots: one type per parameter of its callable,
// in order. A body is registered with these types (registry.h), and the
// registration refuses a body whose count of types is not its callable's
// count of parameters, so convert() never reads past the parameters.
template <class... Ts>
class Args {
  static_assert(sizeof...(Ts) <= max_params, "more parameters than a call has slots");

 public:
  explicit Args(const CallArgs& slots) : slots_(&slots) {}

  // Every parameter converted in order; the first failure is raised.
  PyResult<std::tuple<Ts...>> convert() const { return slots_->convert<Ts...>(); }

 private:
  const CallArgs* slots_;
};

// Fills the slots from a vector call: positional arguments, then the values
// of the keyword names in `kwnames` (a tuple, or null).
PyResult<CallArgs> parse_vector_call(const Callable& callable, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);
// Fills the slots from an argument tuple and a keyword dictionary (or null).
PyResult<CallArgs> parse_tuple_call(const Callable& callable, PyObject* args, PyObject* kwargs);

}  // namespace ffi
