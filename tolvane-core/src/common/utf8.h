// Reading UTF-8: one decoder for every area that checks, repairs or walks
// text that came from outside (a peer, the kernel).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

// One character read from bytes that may not be UTF-8.
struct Utf8Char {
  char32_t code;       // U+FFFD when ill-formed
  std::size_t length;  // bytes taken: the whole sequence, or its maximal ill-formed subpart (at least 1)
  bool valid;
};

// The character that starts at `at` (below bytes.size()). Overlong forms,
// surrogates and values beyond U+10FFFF are ill-formed.
Utf8Char read_utf8(std::string_view bytes, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

// The bytes as valid UTF-8: each maximal ill-formed subsequence becomes one
// U+FFFD, the practice Unicode recommends and most decoders follow. Valid
// input is returned as it came, without a copy.
std::string utf8_lossy(std::string bytes);

// Whether the character has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

}  // namespace tolvane
