#include "registry.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace ffi {
namespace {

std::array<Body, callable_count>& bodies() {
  static std::array<Body, callable_count> table{};
  return table;
}

std::optional<ClassHooks>& class_hooks() {
  static std::optional<ClassHooks> hooks;
  return hooks;
}

}  // namespace

BodyRegistration::BodyRegistration(std::string_view qualified_name, Body body) {
  const auto index = callable_index(qualified_name);
  if (!index) {
    // A misspelt registration is a build mistake; refuse to load at all.
    std::fprintf(stderr, "_ffi: no callable named %.*s\n", static_cast<int>(qualified_name.size()),
                 qualified_name.data());
    std::abort();
  }
  bodies()[*index] = body;
}

Body registered_body(std::size_t index) { return bodies()[index]; }

ClassRegistration::ClassRegistration(ClassHooks hooks) { class_hooks() = hooks; }

const std::optional<ClassHooks>& registered_class() { return class_hooks(); }

}  // namespace ffi
