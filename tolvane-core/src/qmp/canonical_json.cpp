#include "qmp/canonical_json.h"

#include <algorithm>
#include <cstdint>

#include "qmp/json_reader.h"

namespace tolvane::qmp {
namespace json_detail {
namespace {

// Writes each value as the reader meets it. An object's members go out in
// the order they came; when it closes, and only when they are not already in
// strict byte order of their keys, its text is rearranged: members sorted,
// of a repeated key only the last kept. Nested objects are in order before
// their parent is, so moving whole member texts is enough.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::size_t expected_size) { out_.reserve(expected_size); }

  void null_value() { put("null"); }
  void bool_value(bool value) { put(value ? "true" : "false"); }
  void unsigned_value(std::uint64_t value) {
    separate();
    append_integer(out_, value);
  }
  void signed_value(std::int64_t value) {
    separate();
    append_integer(out_, value);
  }
  void float_value(double value) {
    separate();
    append_float(out_, value);
  }
  void string_value(std::string_view text, bool plain) {
    separate();
    append_string(text, plain);
  }
  void begin_array() { put("["); }
  void end_array() { out_ += ']'; }
  void begin_object() {
    separate();
    objects_.push_back({out_.size(), members_.size(), keys_.size()});
    out_ += '{';
  }
  void key(std::string_view text, bool plain) {
    if (out_.back() != '{') out_ += ',';
    const std::size_t begin = out_.size();
    append_string(text, plain);
    out_ += ':';
    members_.push_back({keys_.size(), text.size(), begin, out_.size() - begin, 0});
    keys_ += text;
  }
  void end_object();

  std::string take_text() { return std::move(out_); }
  std::vector<CanonicalJson::Member> take_outer_members() { return std::move(outer_members_); }

 private:
  struct Open {
    std::size_t start;  // of the "{"
    std::size_t first_member;
    std::size_t first_key;
  };
  struct Member {
    std::size_t key_at;  // in keys_
    std::size_t key_size;
    std::size_t begin;         // of the key's quote
    std::size_t value_offset;  // from begin: the key as written and its colon
    std::size_t end;           // after the value
  };

  // Before a value: a comma when it follows an item of the same array.
  void separate() {
    if (!out_.empty() && out_.back() != '[' && out_.back() != ':') out_ += ',';
  }
  void put(std::string_view text) {
    separate();
    out_ += text;
  }
  void append_string(std::string_view text, bool plain) {
    if (!plain) return append_utf8_string(out_, text);
    out_ += '"';
    out_ += text;
    out_ += '"';
  }
  std::string_view key_of(const Member& member) const {
    return std::string_view(keys_).substr(member.key_at, member.key_size);
  }
  bool in_strict_order(std::size_t first) const;
  void sort_by_key(std::vector<Member>::iterator first, std::vector<Member>::iterator last) const;
  void rearrange(const Open& object);
  void keep_outer_members(std::size_t first);

  std::string out_;
  std::vector<Open> objects_;
  std::vector<Member> members_;  // of the open objects, innermost last
  std::string keys_;             // their keys as read, unescaped
  std::string scratch_;
  std::vector<CanonicalJson::Member> outer_members_;
};

void CanonicalWriter::end_object() {
  const Open object = objects_.back();
  objects_.pop_back();
  for (std::size_t i = object.first_member; i < members_.size(); ++i) {
    members_[i].end = i + 1 < members_.size() ? members_[i + 1].begin - 1 : out_.size();
  }
  if (!in_strict_order(object.first_member)) rearrange(object);
  out_ += '}';
  if (objects_.empty() && object.start == 0) keep_outer_members(object.first_member);
  members_.resize(object.first_member);
  keys_.resize(object.first_key);
}

// Stable: equal keys keep the order they were read in.
void CanonicalWriter::sort_by_key(std::vector<Member>::iterator first, std::vector<Member>::iterator last) const {
  const auto before = [&](const Member& a, const Member& b) { return key_of(a) < key_of(b); };
  // Most objects are small; the library's stable sort takes a buffer each time.
  if (last - first > 16) return std::stable_sort(first, last, before);
  for (auto next = first; next != last; ++next) {
    for (auto at = next; at != first && before(at[0], at[-1]); --at) std::iter_swap(at, at - 1);
  }
}

bool CanonicalWriter::in_strict_order(std::size_t first) const {
  for (std::size_t i = first + 1; i < members_.size(); ++i) {
    if (key_of(members_[i - 1]) >= key_of(members_[i])) return false;
  }
  return true;
}

void CanonicalWriter::rearrange(const Open& object) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(object.first_member);
  sort_by_key(first, members_.end());
  scratch_.clear();
  auto kept = first;
  for (auto member = first; member != members_.end(); ++member) {
    // Of a run of equal keys, still in the order read, the last one counts.
    if (member + 1 != members_.end() && key_of(member[1]) == key_of(*member)) continue;
    if (!scratch_.empty()) scratch_ += ',';
    const std::size_t begin = object.start + 1 + scratch_.size();
    scratch_.append(out_, member->begin, member->end - member->begin);
    *kept++ = {member->key_at, member->key_size, begin, member->value_offset, object.start + 1 + scratch_.size()};
  }
  members_.erase(kept, members_.end());
  out_.resize(object.start + 1);
  out_ += scratch_;
}

void CanonicalWriter::keep_outer_members(std::size_t first) {
  for (std::size_t i = first; i < members_.size(); ++i) {
    const Member& member = members_[i];
    outer_members_.push_back({std::string(key_of(member)), member.begin + member.value_offset, member.end});
  }
}

}  // namespace
}  // namespace json_detail

std::expected<CanonicalJson, std::string> CanonicalJson::parse(std::string_view text) {
  json_detail::CanonicalWriter writer(text.size());
  json_detail::Reader reader(text, writer);
  if (auto read = reader.read(); !read) return std::unexpected(std::move(read.error()));
  std::vector<Member> members = writer.take_outer_members();
  return CanonicalJson(writer.take_text(), std::move(members));
}

const CanonicalJson::Member* CanonicalJson::find(std::string_view key) const {
  const auto found = std::ranges::find(members_, key, &Member::key);
  return found == members_.end() ? nullptr : &*found;
}

std::optional<std::string_view> CanonicalJson::member(std::string_view key) const {
  const Member* found = find(key);
  if (found == nullptr) return std::nullopt;
  return std::string_view(text_).substr(found->value_begin, found->value_end - found->value_begin);
}

std::optional<std::string> CanonicalJson::take_member(std::string_view key) {
  const Member* found = find(key);
  if (found == nullptr) return std::nullopt;
  std::string value = std::move(text_);
  value.resize(found->value_end);
  value.erase(0, found->value_begin);
  text_.clear();
  members_.clear();
  return value;
}

Json CanonicalJson::tree() const {
  // The compact text reads back to the value it was written from.
  auto value = parse_json(text_);
  return value ? std::move(*value) : Json();
}

}  // namespace tolvane::qmp
