// The QMP JSON reader on arbitrary bytes. Accepted input must serialise to a
// text that reads back to the same value and serialises the same again;
// refused input must give "{description} at line {l} column {c}" with a
// position inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "qmp/json.h"

using tolvane::qmp::to_json_text;

namespace {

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
void compare_with_nlohmann(std::string_view input, const std::expected<Json, std::string>& ours) {
  if (input.find('\0') != std::string_view::npos) return;
  Json theirs;
  bool accepted = true;
  try {
    theirs = Json::parse(input);
  } catch (const Json::exception&) {
    accepted = false;
  }
  if (ours && !accepted) fault("accepted, but nlohmann refuses it", input, to_json_text(*ours));
  if (ours && *ours != theirs) fault("a value other than nlohmann's", input, to_json_text(*ours));
  if (!ours && accepted && !ours.error().starts_with("recursion limit exceeded") &&
      !ours.error().starts_with("number out of range")) {
    fault("refused, but nlohmann accepts it", input, ours.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = tolvane::qmp::parse_json(input);
  compare_with_nlohmann(input, parsed);
  if (!parsed) {
    check_error_shape(input, parsed.error());
    return 0;
  }
  const std::string text = tolvane::qmp::to_json_text(*parsed);
  if (!tolvane::is_valid_utf8(text)) fault("serialised text is not UTF-8", input, text);
  const auto again = tolvane::qmp::parse_json(text);
  if (!again) fault("serialised text does not read back", input, text + " -> " + again.error());
  if (*again != *parsed) fault("value changed on the round trip", input, text);
  const std::string text_again = tolvane::qmp::to_json_text(*again);
  if (text_again != text) fault("serialisation not stable", input, text + " vs " + text_again);
  return 0;
}
