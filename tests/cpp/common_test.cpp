#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace tolvane {
namespace {

// Each ill-formed piece is one maximal subpart, the unit that one U+FFFD
// replaces; a well-formed character is taken whole.
TEST(Utf8, ReadsCharactersAndMaximalIllFormedSubparts) {
  const struct {
    std::string bytes;
    char32_t code;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE2\x80\xA8", U'\u2028', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\xFF", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong lead
      {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
      {"\xC3", 0xFFFD, 1, false},              // cut short by the end
      {"\xE2\x82", 0xFFFD, 2, false},
      {"\xF0\x9F\x98x", 0xFFFD, 3, false},     // cut short by another character
  };
  for (const auto& c : cases) {
    const Utf8Char read = read_utf8(c.bytes, 0);
    EXPECT_EQ(read.code, c.code) << c.bytes;
    EXPECT_EQ(read.length, c.length) << c.bytes;
    EXPECT_EQ(read.valid, c.valid) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid && c.length == c.bytes.size()) << c.bytes;
  }
  // Past the first eight ASCII bytes too.
  EXPECT_TRUE(is_valid_utf8("plain ascii \xc3\xa9 \xf0\x9f\x98\x80 and more"));
  EXPECT_FALSE(is_valid_utf8("plain ascii then \xff"));
}

TEST(Utf8, LossyTextReplacesEachIllFormedSubpart) {
  EXPECT_EQ(utf8_lossy("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x98z\xE2\x82\xFF\xC3"),
            "a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, WhiteSpaceIsUnicodesWhiteSpaceProperty) {
  for (const char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                           U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
  for (const char32_t c : {U'\b', U'\x0E', U'\x1F', U'a', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF', char32_t{0xFFFD}}) {
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace tolvane
