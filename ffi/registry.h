// Bodies register themselves here as they are built; the module adds only
// the callables that have a body.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "args.h"

namespace ffi {

// A body receives the receiver (the module, the instance, or the type for the
// constructor) and its call's slots as the types of its parameters; it
// returns its result or an error. A Body holds one, whatever its types.
template <class... Ts>
using TypedBody = PyResult<PyRef> (*)(PyObject* self, const Args<Ts...>& args);

class Body {
 public:
  Body() = default;
  template <class... Ts>
  explicit Body(TypedBody<Ts...> body)
      : typed_(reinterpret_cast<void (*)()>(body)), call_(&call<Ts...>), converts_(sizeof...(Ts)) {}

  PyResult<PyRef> operator()(PyObject* self, const CallArgs& args) const { return call_(typed_, self, args); }
  std::size_t converts() const { return converts_; }
  friend bool operator==(const Body& body, std::nullptr_t) { return body.call_ == nullptr; }

 private:
  // Casting a function pointer to another function pointer type and back
  // gives the original.
  template <class... Ts>
  static PyResult<PyRef> call(void (*typed)(), PyObject* self, const CallArgs& args) {
    return reinterpret_cast<TypedBody<Ts...>>(typed)(self, Args<Ts...>(args));
  }

  void (*typed_)() = nullptr;
  PyResult<PyRef> (*call_)(void (*)(), PyObject*, const CallArgs&) = nullptr;
  std::size_t converts_ = 0;
};

// Define one at namespace scope beside the body:
//   const ffi::BodyRegistration create_tap_registration{"create_tap", &create_tap_body};
// Class members are named "_QmpClient.connect"; the constructor "_QmpClient.__new__".
// A name that no callable has, or a body whose Args take another number of
// types than its callable has parameters, stops the module from loading.
struct BodyRegistration {
  template <class... Ts>
  BodyRegistration(std::string_view qualified_name, TypedBody<Ts...> body)
      : BodyRegistration(qualified_name, Body(body)) {}

 private:
  BodyRegistration(std::string_view qualified_name, Body body);
};

Body registered_body(std::size_t index);

// What the class's own code supplies for its type object.
struct ClassHooks {
  Py_ssize_t basicsize;
  destructor dealloc;
  // The class's __init_subclass__, which refuses every subclass: the
  // interpreter does not honour a type's missing Py_TPFLAGS_BASETYPE.
  PyCFunctionWithKeywords init_subclass;
};

struct ClassRegistration {
  explicit ClassRegistration(ClassHooks hooks);
};

const std::optional<ClassHooks>& registered_class();

}  // namespace ffi
