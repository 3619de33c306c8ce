// Bodies register themselves here as they are built; the module adds only
// the callables that have a body.
#pragma once

#include <optional>
#include <string_view>

#include "args.h"

namespace ffi {

// A body receives the receiver (the module, the instance, or the type for the
// constructor) and the parsed slots; it returns its result or an error.
using Body = PyResult<PyRef> (*)(PyObject* self, const CallArgs& args);

// Define one at namespace scope beside the body:
//   const ffi::BodyRegistration create_tap_registration{"create_tap", &create_tap_body};
// Class members are named "_QmpClient.connect"; the constructor "_QmpClient.__new__".
struct BodyRegistration {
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
