// Every Python-visible callable of the module: name, call kind, docstring
// (headed by its text signature) and parameter list.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ffi {

enum class Kind {
  fast,         // vector of positional arguments plus keyword names
  noargs,       // no arguments at all
  constructor,  // argument tuple and keyword dictionary
};

struct Callable {
  std::string_view name;
  Kind kind;
  const char* doc;
  std::span<const std::string_view> params;  // all positional-or-keyword
  std::size_t required;                      // leading params that must be given
  const char* class_name;                    // null for module functions
};

inline constexpr std::size_t module_function_count = 18;
// The most parameters a callable may have: a call holds that many slots.
inline constexpr std::size_t max_params = 5;
inline constexpr std::size_t callable_count = 32;
inline constexpr const char* qmp_client_class_name = "_QmpClient";

// Module functions first, in the order they are added to the module; then the
// class's constructor; then its methods in the order of its method table.
extern const std::array<Callable, callable_count> callables;

inline constexpr std::size_t constructor_index = module_function_count;
inline constexpr std::size_t first_method_index = module_function_count + 1;

// The index of a module function ("create_tap") or of a class member
// ("_QmpClient.connect", "_QmpClient.__new__").
std::optional<std::size_t> callable_index(std::string_view qualified_name);

// Why a body that converts `converted` arguments cannot be the body of the
// callable `qualified_name`; none when it can.
std::optional<std::string> body_mismatch(std::string_view qualified_name, std::size_t converted);

// "create_tap()" or "_QmpClient.connect()", as argument errors name a callable.
std::string display_name(const Callable& callable);

}  // namespace ffi
