#include "frame.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "process_values.h"
#include "registry.h"
#include "signals.h"

namespace ffi {
namespace {

constexpr const char* unknown_panic_text = "panic from native code without a message";

void raise_panic(const std::string& message) {
  PyRef text = make_str(message);
  PyErr_SetObject(panic_exception_type(), text.get());
}

// Raising the body's error must not fail; if it somehow throws, there is no
// caller left to report to.
void raise_error(PyFailure failure) noexcept {
  try {
    std::move(failure).restore();
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

PyResult<PyRef> call_body(std::size_t index, PyObject* self, PyResult<CallArgs> parsed) {
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return registered_body(index)(self, *parsed);
}

template <std::size_t I>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return call_body(I, self, parse_vector_call(callables[I], args, nargs, kwnames)); });
}

template <std::size_t I>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guarded([&] { return call_body(I, self, CallArgs(callables[I])); });
}

template <std::size_t I>
PyCFunction entry_of() {
  // The method record stores every entry as PyCFunction; its flags tell the
  // interpreter the real signature.
  if (callables[I].kind == Kind::noargs) return &noargs_entry<I>;
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<I>));
}

template <std::size_t... I>
std::array<PyCFunction, callable_count> make_entries(std::index_sequence<I...>) {
  return {entry_of<I>()...};
}

const std::array<PyCFunction, callable_count> entries =
    make_entries(std::make_index_sequence<callable_count>{});

}  // namespace

PyCFunction entry_point(std::size_t index) { return entries[index]; }

PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return call_body(constructor_index, reinterpret_cast<PyObject*>(type),
                     parse_tuple_call(callables[constructor_index], args, kwargs));
  });
}

std::string panic_message(std::exception_ptr panic) {
  try {
    std::rethrow_exception(std::move(panic));
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return unknown_panic_text;
  }
}

PyObject* run_in_frame(PyResult<PyRef> (*work)(void*), void* context) {
  std::optional<PyResult<PyRef>> result;
  try {
    result.emplace(work(context));
  } catch (...) {
    take_signal_exception();  // the panic is the graver news
    raise_panic(panic_message(std::current_exception()));
    return nullptr;
  }
  // A signal handler that raised during the call ends it with its exception,
  // whatever the call made of the interruption.
  if (auto raised = take_signal_exception()) {
    result.reset();
    raise_error(std::move(*raised));
    return nullptr;
  }
  if (*result) return (*result)->release();
  raise_error(std::move(result->error()));
  return nullptr;
}

}  // namespace ffi
