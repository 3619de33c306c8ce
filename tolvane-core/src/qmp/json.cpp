#include "qmp/json.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <locale.h>

#include "common/utf8.h"
#include "qmp/json_reader.h"

namespace tolvane::qmp {
namespace json_detail {
namespace {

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

}  // namespace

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

double to_double(std::string_view lexeme) {
  double value = 0;
  const auto [end, error] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (error == std::errc{}) return value;
  // Out of range either way: strtod (in the C locale) tells overflow from underflow.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(std::string(lexeme).c_str(), nullptr, c_locale);
}

std::string error_text(Fault fault, std::string_view text, std::size_t index) {
  const std::string_view head = text.substr(0, index);
  const auto last_newline = head.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < line_start; ++k) line += head[k] == '\n';
  return fmt::format("{} at line {} column {}", describe(fault), line, index - line_start);
}

// A string with the escapes callers have always seen: the quote, the
// backslash and control characters only; everything else, U+007F and
// non-ASCII included, goes out as it stands.
void append_utf8_string(std::string& out, std::string_view text) {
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

template <class Integer>
void append_decimal(std::string& out, Integer value) {
  char buffer[24];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, written.ptr);
}

void append_integer(std::string& out, std::uint64_t value) { append_decimal(out, value); }
void append_integer(std::string& out, std::int64_t value) { append_decimal(out, value); }

namespace {

// Builds the tree as the reader goes: each value is put into the innermost
// open array or object, or becomes the root.
class TreeBuilder {
 public:
  Json take() { return std::move(root_); }

  void null_value() { place(nullptr); }
  void bool_value(bool value) { place(value); }
  void unsigned_value(std::uint64_t value) { place(value); }
  void signed_value(std::int64_t value) { place(value); }
  void float_value(double value) { place(value); }
  void string_value(std::string_view text, bool) { place(std::string(text)); }
  void begin_array() { open_.push_back(&place(Json::array())); }
  void begin_object() { open_.push_back(&place(Json::object())); }
  void end_array() { open_.pop_back(); }
  void end_object() { open_.pop_back(); }
  void key(std::string_view text, bool) { key_ = text; }

 private:
  // An open container is only ever the last thing placed in its parent, so
  // the pointers kept to them stay valid.
  Json& place(Json value) {
    if (open_.empty()) return root_ = std::move(value);
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return items.back();
    }
    auto& members = parent.get_ref<Json::object_t&>();
    return members.insert_or_assign(std::move(key_), std::move(value)).first->second;
  }

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
};

}  // namespace
}  // namespace json_detail

std::expected<Json, std::string> parse_json(std::string_view text) {
  json_detail::TreeBuilder builder;
  json_detail::Reader reader(text, builder);
  if (auto read = reader.read(); !read) return std::unexpected(std::move(read.error()));
  return builder.take();
}

namespace {

// A string that is not UTF-8 (made neither by our reader nor by Python) is
// written with U+FFFD rather than fail.
void append_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) return json_detail::append_utf8_string(out, text);
  out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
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
    case Json::value_t::number_integer: json_detail::append_integer(out, value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: json_detail::append_integer(out, value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: json_detail::append_float(out, value.get<double>()); return;
    default: out += "null"; return;
  }
}

std::string to_json_text(const Json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

}  // namespace tolvane::qmp
