#include "qmp/json.h"

#include <charconv>
#include <clocale>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <iterator>
#include <locale.h>

#include "common/utf8.h"

namespace tolvane::qmp {
namespace {

enum class Fault {
  eof_value,
  eof_list,
  eof_object,
  eof_string,
  expected_value,
  expected_ident,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  key_must_be_string,
  trailing_comma,
  trailing_characters,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  lone_leading_surrogate,
  unexpected_end_of_hex_escape,
  control_character,
  recursion_limit,
};

const char* describe(Fault fault) {
  switch (fault) {
    case Fault::eof_value: return "EOF while parsing a value";
    case Fault::eof_list: return "EOF while parsing a list";
    case Fault::eof_object: return "EOF while parsing an object";
    case Fault::eof_string: return "EOF while parsing a string";
    case Fault::expected_value: return "expected value";
    case Fault::expected_ident: return "expected ident";
    case Fault::expected_colon: return "expected `:`";
    case Fault::expected_list_comma_or_end: return "expected `,` or `]`";
    case Fault::expected_object_comma_or_end: return "expected `,` or `}`";
    case Fault::key_must_be_string: return "key must be a string";
    case Fault::trailing_comma: return "trailing comma";
    case Fault::trailing_characters: return "trailing characters";
    case Fault::invalid_escape: return "invalid escape";
    case Fault::invalid_number: return "invalid number";
    case Fault::number_out_of_range: return "number out of range";
    case Fault::invalid_unicode_code_point: return "invalid unicode code point";
    case Fault::lone_leading_surrogate: return "lone leading surrogate in hex escape";
    case Fault::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Fault::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::recursion_limit: return "recursion limit exceeded";
  }
  return "unknown JSON error";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The nearest double; infinity when the text is beyond the range of doubles.
double to_double(std::string_view lexeme) {
  double value = 0;
  const auto [end, error] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (error == std::errc{}) return value;
  // Out of range either way: strtod (in the C locale) tells overflow from underflow.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(std::string(lexeme).c_str(), nullptr, c_locale);
}

// A recursive-descent reader. Errors are positioned the way callers have
// always seen them: a fault found by looking at the next byte is placed on
// that byte, a fault found after taking a byte is placed after it.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Json, std::string> parse() {
    Json value;
    if (!parse_value(value)) return std::unexpected(error_text());
    skip_whitespace();
    if (at_end()) return value;
    peek_fail(Fault::trailing_characters);
    return std::unexpected(error_text());
  }

 private:
  static constexpr int max_depth = 128;

  bool at_end() const { return pos_ == text_.size(); }
  char current() const { return text_[pos_]; }

  void skip_whitespace() {
    while (!at_end()) {
      const char c = current();
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++pos_;
    }
  }

  // A fault at the byte not yet taken (or the end of the text).
  bool peek_fail(Fault fault) {
    fault_ = fault;
    fault_index_ = std::min(text_.size(), pos_ + 1);
    return false;
  }
  // A fault at the last byte taken.
  bool fail(Fault fault) {
    fault_ = fault;
    fault_index_ = pos_;
    return false;
  }

  std::string error_text() const {
    const std::string_view head = text_.substr(0, fault_index_);
    const auto last_newline = head.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::size_t line = 1;
    for (std::size_t k = 0; k < line_start; ++k) line += head[k] == '\n';
    return fmt::format("{} at line {} column {}", describe(fault_), line, fault_index_ - line_start);
  }

  bool parse_value(Json& out) {
    skip_whitespace();
    if (at_end()) return peek_fail(Fault::eof_value);
    switch (current()) {
      case 'n': return parse_literal("ull", nullptr, out);
      case 't': return parse_literal("rue", true, out);
      case 'f': return parse_literal("alse", false, out);
      case '-':
        ++pos_;
        return parse_number(pos_ - 1, false, out);
      case '"': {
        ++pos_;
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
      case '{': {
        if (--depth_left_ == 0) return peek_fail(Fault::recursion_limit);
        const bool ok = current() == '[' ? parse_array(out) : parse_object(out);
        ++depth_left_;
        return ok;
      }
      default:
        if (is_digit(current())) return parse_number(pos_, true, out);
        return peek_fail(Fault::expected_value);
    }
  }

  // null, true or false, whose first letter has been seen.
  bool parse_literal(std::string_view rest, Json value, Json& out) {
    ++pos_;
    for (const char expected : rest) {
      if (at_end()) return fail(Fault::eof_value);
      if (text_[pos_++] != expected) return fail(Fault::expected_ident);
    }
    out = std::move(value);
    return true;
  }

  bool skip_digits() {
    const std::size_t start = pos_;
    while (!at_end() && is_digit(current())) ++pos_;
    return pos_ != start;
  }

  bool parse_number(std::size_t start, bool positive, Json& out) {
    if (at_end()) return fail(Fault::eof_value);
    const char first = text_[pos_++];
    if (first == '0') {
      if (!at_end() && is_digit(current())) return peek_fail(Fault::invalid_number);
    } else if (is_digit(first)) {
      skip_digits();
    } else {
      return fail(Fault::invalid_number);
    }
    const std::size_t integer_end = pos_;
    bool is_float = false;
    if (!at_end() && current() == '.') {
      is_float = true;
      ++pos_;
      if (!skip_digits()) return peek_fail(at_end() ? Fault::eof_value : Fault::invalid_number);
    }
    if (!at_end() && (current() == 'e' || current() == 'E')) {
      is_float = true;
      if (!parse_exponent(start, positive)) return false;
    }
    if (!is_float && integer_value(start, integer_end, positive, out)) return true;
    const double value = to_double(text_.substr(start, pos_ - start));
    if (std::isinf(value)) return fail(Fault::number_out_of_range);
    out = value;
    return true;
  }

  // An exponent too large for 32 bits is refused at the digit that makes it
  // so when it would give infinity; a huge negative one gives zero.
  bool parse_exponent(std::size_t start, bool positive) {
    ++pos_;
    bool negative = false;
    if (!at_end() && (current() == '+' || current() == '-')) negative = text_[pos_++] == '-';
    if (at_end()) return fail(Fault::eof_value);
    if (!is_digit(text_[pos_++])) return fail(Fault::invalid_number);
    std::int64_t exponent = text_[pos_ - 1] - '0';
    bool significand_zero = true;
    for (std::size_t k = start + (positive ? 0 : 1); k < pos_; ++k) {
      const char c = text_[k];
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') significand_zero = false;
    }
    while (!at_end() && is_digit(current())) {
      exponent = exponent * 10 + (text_[pos_++] - '0');
      if (exponent > INT32_MAX) {
        if (!significand_zero && !negative) return fail(Fault::number_out_of_range);
        exponent = INT32_MAX;
      }
    }
    return true;
  }

  // Integers that fit 64 bits stay integers; "-0" and larger ones become floats.
  bool integer_value(std::size_t start, std::size_t end, bool positive, Json& out) const {
    std::uint64_t magnitude = 0;
    for (std::size_t k = positive ? start : start + 1; k < end; ++k) {
      const std::uint64_t digit = static_cast<std::uint64_t>(text_[k] - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    if (positive) {
      out = magnitude;
      return true;
    }
    if (magnitude == 0 || magnitude > (std::uint64_t{1} << 63)) return false;
    out = static_cast<std::int64_t>(0 - magnitude);
    return true;
  }

  bool parse_string(std::string& out) {
    std::size_t chunk = pos_;
    for (;;) {
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(current());
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (at_end()) return fail(Fault::eof_string);
      const char c = text_[pos_++];
      if (c == '"') {
        out.append(text_.substr(chunk, pos_ - 1 - chunk));
        if (!is_valid_utf8(out)) return fail(Fault::invalid_unicode_code_point);
        return true;
      }
      if (c != '\\') return fail(Fault::control_character);
      out.append(text_.substr(chunk, pos_ - 1 - chunk));
      if (!parse_escape(out)) return false;
      chunk = pos_;
    }
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return fail(Fault::eof_string);
    switch (text_[pos_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail(Fault::invalid_escape);
    }
  }

  std::optional<std::uint32_t> hex_escape() {
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      fail(Fault::eof_string);
      return std::nullopt;
    }
    std::uint32_t value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(text_[pos_ + k]);
      valid = valid && digit >= 0;
      value = value * 16 + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
    }
    pos_ += 4;
    if (!valid) {
      fail(Fault::invalid_escape);
      return std::nullopt;
    }
    return value;
  }

  // A leading surrogate must be followed by an escaped trailing one.
  bool expect_escape_byte(char expected) {
    if (at_end()) return fail(Fault::eof_string);
    if (text_[pos_++] != expected) return fail(Fault::unexpected_end_of_hex_escape);
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    const auto high = hex_escape();
    if (!high) return false;
    if (*high >= 0xDC00 && *high <= 0xDFFF) return fail(Fault::lone_leading_surrogate);
    if (*high < 0xD800 || *high > 0xDBFF) {
      push_utf8(out, *high);
      return true;
    }
    if (!expect_escape_byte('\\') || !expect_escape_byte('u')) return false;
    const auto low = hex_escape();
    if (!low) return false;
    if (*low < 0xDC00 || *low > 0xDFFF) return fail(Fault::lone_leading_surrogate);
    push_utf8(out, (((*high - 0xD800) << 10) | (*low - 0xDC00)) + 0x10000);
    return true;
  }

  enum class Step { closed, item, failed };

  // Before each item of an array or object: its end, or a comma (after the
  // first item) followed by the next item.
  Step next_item(bool first, char close, Fault eof, Fault expected_comma) {
    skip_whitespace();
    if (at_end()) return peek_fail(eof), Step::failed;
    if (current() == close) {
      ++pos_;
      return Step::closed;
    }
    if (first) return Step::item;
    if (current() != ',') return peek_fail(expected_comma), Step::failed;
    ++pos_;
    skip_whitespace();
    if (at_end()) return peek_fail(Fault::eof_value), Step::failed;
    if (current() == close) return peek_fail(Fault::trailing_comma), Step::failed;
    return Step::item;
  }

  bool parse_array(Json& out) {
    ++pos_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    for (bool first = true;; first = false) {
      const Step step = next_item(first, ']', Fault::eof_list, Fault::expected_list_comma_or_end);
      if (step != Step::item) return step == Step::closed;
      items.emplace_back();
      if (!parse_value(items.back())) return false;
    }
  }

  bool parse_object(Json& out) {
    ++pos_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (bool first = true;; first = false) {
      const Step step = next_item(first, '}', Fault::eof_object, Fault::expected_object_comma_or_end);
      if (step != Step::item) return step == Step::closed;
      if (current() != '"') return peek_fail(Fault::key_must_be_string);
      ++pos_;
      std::string key;
      if (!parse_string(key) || !parse_colon()) return false;
      Json value;
      if (!parse_value(value)) return false;
      members.insert_or_assign(std::move(key), std::move(value));  // a repeated key keeps its last value
    }
  }

  bool parse_colon() {
    skip_whitespace();
    if (at_end()) return peek_fail(Fault::eof_object);
    if (current() != ':') return peek_fail(Fault::expected_colon);
    ++pos_;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = max_depth;
  Fault fault_ = Fault::expected_value;
  std::size_t fault_index_ = 0;
};

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) { return Reader(text).parse(); }

namespace {

// A string with the escapes callers have always seen: the quote, the
// backslash and control characters only; everything else, U+007F and
// non-ASCII included, goes out as it stands.
void append_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    // Not made by our reader nor by Python; written with U+FFFD rather than fail.
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// The shortest digits that read back to the same double, laid out as callers
// have always seen floats: plain decimals for magnitudes from 1e-5 to below
// 1e16 ("100.0", "0.00001"), otherwise an exponent with no "+" and no leading
// zeros ("1e16", "1.5e-7").
void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));  // "-d.ddde+XX"
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  char digits[24];
  std::size_t length = 0;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits[length++] = c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  const bool negative = exponent_text.front() == '-';
  exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // 10^(kk-1) <= |value| < 10^kk, and |value| = digits * 10^k.
  const int kk = (negative ? -exponent : exponent) + 1;
  const int k = kk - static_cast<int>(length);
  const auto whole = static_cast<std::size_t>(kk);
  if (k >= 0 && kk <= 16) {
    out.append(digits, length);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, whole);
    out += '.';
    out.append(digits + whole, length - whole);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, length - 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
  }
}

}  // namespace

void append_json_text(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_json_text(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_text(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: append_float(out, value.get<double>()); return;
    default: out += "null"; return;
  }
}

std::string to_json_text(const Json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

}  // namespace tolvane::qmp
