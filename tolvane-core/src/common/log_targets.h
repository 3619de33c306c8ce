// The log targets of the networking areas, one for each. Callers see a
// target as the name of a Python logger ("::" becomes "."), and a record goes
// under the target of the area whose source file makes it.
#pragma once

#include <string_view>

namespace tolvane::log {

inline constexpr std::string_view TAP_TARGET = "tolvane_core::tap";
inline constexpr std::string_view ROUTE_TARGET = "tolvane_core::route";
inline constexpr std::string_view SYSCTL_TARGET = "tolvane_core::sysctl";

}  // namespace tolvane::log
