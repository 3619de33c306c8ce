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
  // A misspelt registration, or a body that would convert more or fewer
  // arguments than its callable takes, is a build mistake; refuse to load.
  if (const auto mismatch = body_mismatch(qualified_name, body.converts())) {
    std::fprintf(stderr, "_ffi: %s\n", mismatch->c_str());
    std::abort();
  }
  bodies()[*callable_index(qualified_name)] = body;
}

Body registered_body(std::size_t index) { return bodies()[index]; }

ClassRegistration::ClassRegistration(ClassHooks hooks) { class_hooks() = hooks; }

const std::optional<ClassHooks>& registered_class() { return class_hooks(); }

}  // namespace ffi
