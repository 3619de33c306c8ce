#pragma once

#include <string>

namespace tolvane {

// The system's description of an errno value, followed by " (os error N)".
std::string os_error_text(int code);

// The system's description alone, as strerror gives it.
std::string os_error_description(int code);

}  // namespace tolvane
