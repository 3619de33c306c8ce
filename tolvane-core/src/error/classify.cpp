// Reading a failed netlink request's text. The texts come from several
// layers (the kernel's errno, the OS error rendering, the netlink library's
// own wording), so a permission refusal is recognised in each of its forms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/utf8.h"
#include "error/net_error.h"

namespace tolvane::error {
namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_word_byte(unsigned char c) { return is_ascii_alnum(c) || c == '_'; }

// The separator after a key: ASCII white space as the byte-level scanners
// of the netlink layer know it (no VT).
bool is_separator(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Length of the Unicode white-space character at text[pos], or 0.
std::size_t unicode_space_len(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const Utf8Char next = read_utf8(text, pos);
  return next.valid && is_unicode_space(next.code) ? next.length : 0;
}

struct Number {
  std::int64_t value;
  std::size_t end;  // index just past the last digit
};

// An optional sign and at least one digit, taken greedily; nullopt when there
// is no digit or the value leaves the signed 32-bit range.
std::optional<Number> read_i32(std::string_view text, std::size_t pos) {
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const std::size_t digits_start = pos;
  constexpr std::int64_t limit = std::int64_t{1} << 31;  // |INT32_MIN|
  std::int64_t magnitude = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    // Saturate past the range so that long runs of digits cannot overflow.
    if (magnitude <= limit) magnitude = magnitude * 10 + (text[pos] - '0');
  }
  if (pos == digits_start) return std::nullopt;
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return Number{value, pos};
}

bool occurrence_has_code(std::string_view text, std::size_t at, std::string_view key, std::int32_t code) {
  if (at > 0 && is_ascii_alnum(text[at - 1])) return false;
  std::size_t pos = at + key.size();
  if (!key.ends_with(':')) {
    if (pos >= text.size() || !is_separator(text[pos])) return false;
  }
  while (const std::size_t len = unicode_space_len(text, pos)) pos += len;
  const auto number = read_i32(text, pos);
  if (!number || number->value != code) return false;
  return number->end >= text.size() || !is_ascii_alnum(text[number->end]);
}

bool has_word(std::string_view text, std::string_view word) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && !is_word_byte(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && is_word_byte(text[pos])) ++pos;
    if (text.substr(start, pos - start) == word) return true;
  }
  return false;
}

}  // namespace

bool text_has_code(std::string_view text, std::string_view key, std::int32_t code) {
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = text.find(key, from);
    if (at == std::string_view::npos) return false;
    if (occurrence_has_code(text, at, key, code)) return true;
    // A failed occurrence resumes the search at its end (an empty key moves on by one).
    from = at + (key.empty() ? 1 : key.size());
  }
  return false;
}

NetError classify_netlink_failure(std::string_view context, std::string_view text) {
  const bool permission = text.find("Operation not permitted") != std::string_view::npos ||
                          text_has_code(text, "errno", 1) || text_has_code(text, "os error", 1) ||
                          text_has_code(text, "code:", -1) || has_word(text, "EPERM");
  if (permission) return NetError::permission_denied();
  std::string message;
  message.reserve(context.size() + 2 + text.size());
  message.append(context).append(": ").append(text);
  return NetError::message(std::move(message));
}

NetError classify_add_failure(std::string_view context, NetlinkRequestError failure) {
  const std::string text = failure.to_text();
  if (text.find("File exists") != std::string::npos || text.find("EEXIST") != std::string::npos) {
    return NetError::netlink_exists();
  }
  return classify_netlink_failure(context, text);
}

}  // namespace tolvane::error
