#include "common/utf8_lossy.h"

#include <cstddef>
#include <string_view>

namespace tolvane {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `at`, or 0 with `consumed` set to the
// length of the maximal subpart that has to be replaced.
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t& consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t width = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < width; ++i) {
    if (at + i >= bytes.size()) return 0;
    const unsigned char next = byte(at + i);
    const bool fits = i == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    if (!fits) return 0;
    consumed = i + 1;
  }
  return width;
}

}  // namespace

std::string utf8_lossy(std::string bytes) {
  std::string out;
  bool copying = false;  // only once the first fault is found
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t length = sequence_length(bytes, at, consumed);
    if (length == 0 && !copying) {
      out.reserve(bytes.size() + replacement.size());
      out.append(bytes, 0, at);
      copying = true;
    }
    if (length == 0) {
      out.append(replacement);
      at += consumed;
      continue;
    }
    if (copying) out.append(bytes, at, length);
    at += length;
  }
  return copying ? out : bytes;
}

}  // namespace tolvane
