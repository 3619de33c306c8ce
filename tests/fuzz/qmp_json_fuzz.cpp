// The QMP JSON reader on arbitrary bytes, by both of its ways: the one-pass
// compact writer that replies take, and the tree. They must agree to the
// byte, on the text and on the error; the one-pass result must hold the
// value nlohmann reads from the input, and name the outer members where
// the tree's writer would put them. Accepted input must serialise to a text
// that reads back to the same value and serialises the same again; refused
// input must give "{description} at line {l} column {c}" with a position
// inside the text. Objects of many members are made from small ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "qmp/canonical_json.h"
#include "qmp/json.h"

using tolvane::qmp::to_json_text;

namespace {

using tolvane::qmp::CanonicalJson;
using tolvane::qmp::Json;

[[noreturn]] void fault(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %s\n", what, static_cast<int>(input.size()), input.data(),
               detail.c_str());
  std::abort();
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void check_error_shape(std::string_view input, const std::string& error) {
  const auto line_at = error.rfind(" at line ");
  const auto column_at = error.rfind(" column ");
  if (line_at == std::string::npos || column_at == std::string::npos || column_at < line_at || line_at == 0) {
    fault("error without its position", input, error);
  }
  const std::string_view line = std::string_view(error).substr(line_at + 9, column_at - line_at - 9);
  const std::string_view column = std::string_view(error).substr(column_at + 8);
  if (!all_digits(line) || !all_digits(column)) fault("error position is not two numbers", input, error);
  std::size_t lines = 1;
  for (const char c : input) lines += c == '\n';
  if (std::strtoull(std::string(line).c_str(), nullptr, 10) > lines) fault("error line past the text", input, error);
  if (std::strtoull(std::string(column).c_str(), nullptr, 10) > input.size()) {
    fault("error column past the text", input, error);
  }
}

// Where the two readers differ by design: nlohmann stops at a NUL byte, has
// no nesting limit and takes numbers beyond doubles as an error of its own.
void compare_with_nlohmann(std::string_view input, const std::expected<CanonicalJson, std::string>& ours) {
  if (input.find('\0') != std::string_view::npos) return;
  Json theirs;
  bool accepted = true;
  try {
    theirs = Json::parse(input);
  } catch (const Json::exception&) {
    accepted = false;
  }
  if (ours && !accepted) fault("accepted, but nlohmann refuses it", input, ours->text());
  if (ours && Json::parse(ours->text()) != theirs) fault("a value other than nlohmann's", input, ours->text());
  if (!ours && accepted && !ours.error().starts_with("recursion limit exceeded") &&
      !ours.error().starts_with("number out of range")) {
    fault("refused, but nlohmann accepts it", input, ours.error());
  }
}

void compare_with_tree(std::string_view input, const std::expected<CanonicalJson, std::string>& ours,
                       const std::expected<Json, std::string>& tree) {
  if (!ours || !tree) {
    if (ours || tree) fault("one way accepts what the other refuses", input, ours ? ours->text() : ours.error());
    if (ours.error() != tree.error()) fault("the two ways give other errors", input, ours.error() + " vs " + tree.error());
    return;
  }
  const std::string text = to_json_text(*tree);
  if (ours->text() != text) fault("the two ways write other texts", input, ours->text() + " vs " + text);
  if (!tree->is_object()) return;
  for (const auto& [key, value] : tree->items()) {
    const auto member = ours->member(key);
    if (!member || *member != to_json_text(value)) fault("an outer member misplaced", input, key);
  }
}

// Past 64 members an object drops its repeated keys as it is read, and past
// 4 KiB one may have its members put together only at the end: sizes the
// fuzzer seldom reaches. So the members of a small object are also read 64
// times over, then a key after any other (the largest code point), so that
// what follows the last such dropping may be in order; and that object is
// read again twice over inside another one.
void check_many_members(std::string_view input) {
  const auto open = input.find('{');
  const auto close = input.rfind('}');
  if (input.size() > 256 || close <= open + 1) return;
  const std::string_view inner = input.substr(open + 1, close - open - 1);
  std::string text = "{";
  for (int i = 0; i < 64; ++i) {
    text += inner;
    text += ',';
  }
  text += "\"\xf4\x8f\xbf\xbf\":0}";
  compare_with_tree(text, CanonicalJson::parse(text), tolvane::qmp::parse_json(text));
  const std::string outer = "[{\"z\":" + text + ",\"a\":" + text + "}]";
  compare_with_tree(outer, CanonicalJson::parse(outer), tolvane::qmp::parse_json(outer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto ours = CanonicalJson::parse(input);
  const auto parsed = tolvane::qmp::parse_json(input);
  compare_with_nlohmann(input, ours);
  compare_with_tree(input, ours, parsed);
  if (!ours) {
    check_error_shape(input, ours.error());
    return 0;
  }
  const std::string& text = ours->text();
  if (!tolvane::is_valid_utf8(text)) fault("serialised text is not UTF-8", input, text);
  const auto again = tolvane::qmp::parse_json(text);
  if (!again) fault("serialised text does not read back", input, text + " -> " + again.error());
  if (*again != *parsed) fault("value changed on the round trip", input, text);
  if (parsed->is_object()) check_many_members(input);
  const auto text_again = CanonicalJson::parse(text);
  if (!text_again || text_again->text() != text) fault("serialisation not stable", input, text);
  return 0;
}
