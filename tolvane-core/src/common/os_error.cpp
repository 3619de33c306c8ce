#include "common/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace tolvane {

std::string os_error_description(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", os_error_description(code), code);
}

}  // namespace tolvane
