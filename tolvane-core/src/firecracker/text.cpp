#include "firecracker/text.h"

#include "common/utf8.h"

namespace tolvane::firecracker {
namespace {

// The character at `at` of valid UTF-8 text, moving past it.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const Utf8Char next = read_utf8(text, at);
  at += next.length;
  return next.code;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
  }
  return lines;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t here = at;
    const bool white = is_unicode_space(next_code_point(text, at));
    if (white && start != std::string_view::npos) {
      words.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t here = at;
    if (is_unicode_space(next_code_point(text, at))) continue;
    if (begin == text.size()) begin = here;
    end = at;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::expected<std::uint64_t, std::string_view> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  // Digits are taken in order and the first fault decides, so "70000x" is too
  // large while "7x0000" has an invalid digit.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::unexpected("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tolvane::firecracker
