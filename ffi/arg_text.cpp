#include "arg_text.h"

#include <fmt/format.h>

namespace ffi {
namespace {

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

std::string too_many_positional_text(const Callable& callable, std::size_t given) {
  const char* verb = given == 1 ? "was" : "were";
  const std::size_t params = callable.params.size();
  if (callable.required == params) {
    return fmt::format("{} takes {} positional arguments but {} {} given", display_name(callable), params,
                       given, verb);
  }
  return fmt::format("{} takes from {} to {} positional arguments but {} {} given", display_name(callable),
                     callable.required, params, given, verb);
}

std::string unexpected_keyword_text(const Callable& callable, std::string_view keyword) {
  return fmt::format("{} got an unexpected keyword argument '{}'", display_name(callable), keyword);
}

std::string multiple_values_text(const Callable& callable, std::string_view param) {
  return fmt::format("{} got multiple values for argument '{}'", display_name(callable), param);
}

std::string missing_arguments_text(const Callable& callable, std::span<const std::string_view> missing) {
  return fmt::format("{} missing {} required positional {}: {}", display_name(callable), missing.size(),
                     missing.size() == 1 ? "argument" : "arguments", quoted_list(missing));
}

}  // namespace ffi
