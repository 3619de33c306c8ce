// A JSON text rewritten into the compact form in one pass, without a tree:
// a QMP reply can be as long as a line may be, and a tree of it takes many
// times its size. The result is byte for byte what to_json_text(parse_json())
// gives, and a text parse_json refuses is refused with the same error.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qmp/json.h"

namespace tolvane::qmp {

class CanonicalJson {
 public:
  // Reads exactly one JSON text, whitespace around it allowed.
  static std::expected<CanonicalJson, std::string> parse(std::string_view text);

  // Compact, object keys in byte order, a repeated key with its last value.
  const std::string& text() const { return text_; }
  bool is_object() const { return !text_.empty() && text_.front() == '{'; }
  // The compact text of a member of the outermost object; none when there is
  // no such member or the text is no object.
  std::optional<std::string_view> member(std::string_view key) const;
  // The same, moved out of the text without a copy; the text is left empty.
  std::optional<std::string> take_member(std::string_view key);
  // The value as a tree, for callers that read its fields.
  Json tree() const;

  // Where the value of one member of the outermost object lies in the text;
  // its key is written just before it.
  struct Member {
    std::size_t value_begin;
    std::size_t value_end;
  };

 private:
  CanonicalJson(std::string text, std::vector<Member> members)
      : text_(std::move(text)), members_(std::move(members)) {}
  template <class Offset>
  static std::expected<CanonicalJson, std::string> write(std::string_view text);
  const Member* find(std::string_view key) const;

  std::string text_;
  std::vector<Member> members_;  // in the order of the text
};

}  // namespace tolvane::qmp
