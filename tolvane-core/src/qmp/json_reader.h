// The QMP JSON reader, shared by the two things made from a text: a tree of
// values (parse_json) and the compact text written straight from the input
// (CanonicalJson). Both see the same events in the same order, so they accept
// the same texts and refuse the others with the same error at the same place.
// Only json.cpp and canonical_json.cpp include this.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace tolvane::qmp::json_detail {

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

// "{description} at line {line} column {column}" for a fault placed at
// `index` bytes into `text`.
std::string error_text(Fault fault, std::string_view text, std::size_t index);
// The nearest double; infinity when the text is beyond the range of doubles.
double to_double(std::string_view lexeme);
void push_utf8(std::string& out, std::uint32_t cp);

// The pieces of the compact form, shared by both writers. The string must
// be valid UTF-8, as every string the reader gives is.
void append_utf8_string(std::string& out, std::string_view text);
void append_float(std::string& out, double value);
void append_integer(std::string& out, std::uint64_t value);
void append_integer(std::string& out, std::int64_t value);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent reader that tells its sink what it finds: a scalar
// (null_value, bool_value, unsigned_value, signed_value, float_value,
// string_value), begin_array/end_array, and begin_object, key before each
// member's value, end_object. A string comes as its decoded text, valid
// UTF-8, and whether it is plain: read without escapes, so holding no
// character that needs one.
//
// Errors are positioned the way callers have always seen them: a fault found
// by looking at the next byte is placed on that byte, a fault found after
// taking a byte is placed after it.
template <class Sink>
class Reader {
 public:
  Reader(std::string_view text, Sink& sink) : text_(text), sink_(sink) {}

  std::expected<void, std::string> read() {
    if (!parse_value()) return std::unexpected(error_text(fault_, text_, fault_index_));
    skip_whitespace();
    if (at_end()) return {};
    peek_fail(Fault::trailing_characters);
    return std::unexpected(error_text(fault_, text_, fault_index_));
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

  bool parse_value() {
    skip_whitespace();
    if (at_end()) return peek_fail(Fault::eof_value);
    switch (current()) {
      case 'n': return parse_literal("ull", [&] { sink_.null_value(); });
      case 't': return parse_literal("rue", [&] { sink_.bool_value(true); });
      case 'f': return parse_literal("alse", [&] { sink_.bool_value(false); });
      case '-':
        ++pos_;
        return parse_number(pos_ - 1, false);
      case '"':
        ++pos_;
        if (!parse_string()) return false;
        sink_.string_value(string_, plain_);
        return true;
      case '[':
      case '{': {
        if (--depth_left_ == 0) return peek_fail(Fault::recursion_limit);
        const bool ok = current() == '[' ? parse_array() : parse_object();
        ++depth_left_;
        return ok;
      }
      default:
        if (is_digit(current())) return parse_number(pos_, true);
        return peek_fail(Fault::expected_value);
    }
  }

  // null, true or false, whose first letter has been seen.
  template <class Emit>
  bool parse_literal(std::string_view rest, Emit emit) {
    ++pos_;
    for (const char expected : rest) {
      if (at_end()) return fail(Fault::eof_value);
      if (text_[pos_++] != expected) return fail(Fault::expected_ident);
    }
    emit();
    return true;
  }

  bool skip_digits() {
    const std::size_t start = pos_;
    while (!at_end() && is_digit(current())) ++pos_;
    return pos_ != start;
  }

  bool parse_number(std::size_t start, bool positive) {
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
    if (!is_float && integer_value(start, integer_end, positive)) return true;
    const double value = to_double(text_.substr(start, pos_ - start));
    if (std::isinf(value)) return fail(Fault::number_out_of_range);
    sink_.float_value(value);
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
  bool integer_value(std::size_t start, std::size_t end, bool positive) {
    std::uint64_t magnitude = 0;
    for (std::size_t k = positive ? start : start + 1; k < end; ++k) {
      const std::uint64_t digit = static_cast<std::uint64_t>(text_[k] - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    if (positive) {
      sink_.unsigned_value(magnitude);
      return true;
    }
    if (magnitude == 0 || magnitude > (std::uint64_t{1} << 63)) return false;
    sink_.signed_value(static_cast<std::int64_t>(0 - magnitude));
    return true;
  }

  // The string whose opening quote has been taken, into string_. Without an
  // escape it is a view of the input (plain_): such a text holds nothing
  // that needs an escape when written out again. Otherwise it is decoded
  // into scratch_.
  bool parse_string() {
    const std::size_t start = pos_;
    bool ascii = true;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(current());
      if (c == '"' || c == '\\' || c < 0x20) break;
      ascii = ascii && c < 0x80;
      ++pos_;
    }
    if (!at_end() && current() == '"') {
      string_ = text_.substr(start, pos_ - start);
      plain_ = true;
      ++pos_;
      if (!ascii && !is_valid_utf8(string_)) return fail(Fault::invalid_unicode_code_point);
      return true;
    }
    plain_ = false;
    scratch_.clear();
    std::size_t chunk = start;
    for (;;) {
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(current());
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (at_end()) return fail(Fault::eof_string);
      const char c = text_[pos_++];
      if (c == '"') {
        scratch_.append(text_.substr(chunk, pos_ - 1 - chunk));
        if (!is_valid_utf8(scratch_)) return fail(Fault::invalid_unicode_code_point);
        string_ = scratch_;
        return true;
      }
      if (c != '\\') return fail(Fault::control_character);
      scratch_.append(text_.substr(chunk, pos_ - 1 - chunk));
      if (!parse_escape()) return false;
      chunk = pos_;
    }
  }

  bool parse_escape() {
    if (at_end()) return fail(Fault::eof_string);
    switch (text_[pos_++]) {
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
      case 'u': return parse_unicode_escape();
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

  bool parse_unicode_escape() {
    const auto high = hex_escape();
    if (!high) return false;
    if (*high >= 0xDC00 && *high <= 0xDFFF) return fail(Fault::lone_leading_surrogate);
    if (*high < 0xD800 || *high > 0xDBFF) {
      push_utf8(scratch_, *high);
      return true;
    }
    if (!expect_escape_byte('\\') || !expect_escape_byte('u')) return false;
    const auto low = hex_escape();
    if (!low) return false;
    if (*low < 0xDC00 || *low > 0xDFFF) return fail(Fault::lone_leading_surrogate);
    push_utf8(scratch_, (((*high - 0xD800) << 10) | (*low - 0xDC00)) + 0x10000);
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

  bool parse_array() {
    ++pos_;
    sink_.begin_array();
    for (bool first = true;; first = false) {
      const Step step = next_item(first, ']', Fault::eof_list, Fault::expected_list_comma_or_end);
      if (step == Step::closed) sink_.end_array();
      if (step != Step::item) return step == Step::closed;
      if (!parse_value()) return false;
    }
  }

  // A repeated key keeps its last value; the sink sees every one.
  bool parse_object() {
    ++pos_;
    sink_.begin_object();
    for (bool first = true;; first = false) {
      const Step step = next_item(first, '}', Fault::eof_object, Fault::expected_object_comma_or_end);
      if (step == Step::closed) sink_.end_object();
      if (step != Step::item) return step == Step::closed;
      if (current() != '"') return peek_fail(Fault::key_must_be_string);
      ++pos_;
      if (!parse_string() || !parse_colon()) return false;
      sink_.key(string_, plain_);
      if (!parse_value()) return false;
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
  Sink& sink_;
  std::string scratch_;
  std::string_view string_;  // the last string read
  bool plain_ = false;
  std::size_t pos_ = 0;
  int depth_left_ = max_depth;
  Fault fault_ = Fault::expected_value;
  std::size_t fault_index_ = 0;
};

}  // namespace tolvane::qmp::json_detail
