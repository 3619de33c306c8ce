// Texts of argument-parsing errors. Kept free of the Python API so they can
// be checked on their own.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "callables.h"

namespace ffi {

// "{} takes {} positional arguments but {} {} given", or the "from .. to" form.
std::string too_many_positional_text(const Callable& callable, std::size_t given);
std::string unexpected_keyword_text(const Callable& callable, std::string_view keyword);
std::string multiple_values_text(const Callable& callable, std::string_view param);
// "{} missing {} required positional argument(s): 'a', 'b', and 'c'"
std::string missing_arguments_text(const Callable& callable, std::span<const std::string_view> missing);

}  // namespace ffi
