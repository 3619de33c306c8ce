#include "error/escape.h"

#include <fmt/format.h>

namespace tolvane::error {

std::string escaped(std::string_view bytes) {
  std::string text;
  for (char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    if (value >= 0x20 && value < 0x7F && byte != '\\') {
      text += byte;
    } else {
      text += fmt::format("\\x{:02x}", value);
    }
  }
  return text;
}

}  // namespace tolvane::error
