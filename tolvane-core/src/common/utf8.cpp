#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace tolvane {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";
constexpr char32_t replacement_char = 0xFFFD;

}  // namespace

Utf8Char read_utf8(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t width = 0;
  char32_t code = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3, code = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4, code = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {replacement_char, 1, false};
  }
  for (std::size_t i = 1; i < width; ++i) {
    if (at + i >= bytes.size()) return {replacement_char, i, false};
    const unsigned char next = byte(at + i);
    const bool fits = i == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    if (!fits) return {replacement_char, i, false};
    code = (code << 6) | (next & 0x3Fu);
  }
  return {code, width, true};
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Runs of ASCII, the common case, eight bytes at a time.
    std::uint64_t word = 0;
    if (bytes.size() - at >= sizeof word) {
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        at += sizeof word;
        continue;
      }
    }
    const Utf8Char next = read_utf8(bytes, at);
    if (!next.valid) return false;
    at += next.length;
  }
  return true;
}

std::string utf8_lossy(std::string bytes) {
  std::string out;
  bool copying = false;  // only once the first fault is found
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Char next = read_utf8(bytes, at);
    if (!next.valid && !copying) {
      out.reserve(bytes.size() + replacement.size());
      out.append(bytes, 0, at);
      copying = true;
    }
    if (!next.valid) {
      out.append(replacement);
    } else if (copying) {
      out.append(bytes, at, next.length);
    }
    at += next.length;
  }
  return copying ? out : bytes;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace tolvane
