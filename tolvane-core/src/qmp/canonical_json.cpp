#include "qmp/canonical_json.h"

#include <algorithm>
#include <cstdint>

#include "qmp/json_reader.h"

namespace tolvane::qmp {
namespace json_detail {
namespace {

// Writes each value as the reader meets it. An object's members go out in
// the order they came; when it closes, and only when they are not already in
// strict byte order of their keys, it is rearranged: members sorted, of a
// repeated key only the last kept. Most have their text rewritten there and
// then. Rewriting every level would copy the same bytes again at each one,
// up to the nesting limit times the whole reply; so an object past a few
// KiB of which more than three quarters have been rewritten already, or
// which holds one placed so, only records the order of its members, and
// those are put together once at the end. Outside small objects each byte
// is then copied at most four times in place (a rewrite is paid for by the
// quarter copied for the first time) and once at the end. Small objects are
// always rewritten: copying them again is cheap, and records of many small
// objects would take more memory than their text.
//
// Offsets into the text are kept in the narrowest type that holds them: an
// object of many small members keeps a record of each until it closes.
template <class Offset>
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
    objects_.push_back(
        {narrow(out_.size()), narrow(members_.size()), narrow(keys_.size()), min_compaction, 0, false, false});
    out_ += '{';
  }
  void key(std::string_view text, bool plain);
  void end_object();

  // The text and the members of the outermost object in it, in its order.
  std::string take_text(std::vector<CanonicalJson::Member>& outer);

 private:
  struct Open {
    Offset start;  // of the "{"
    Offset first_member;
    Offset first_key;
    Offset compact_at;  // members read before repeated keys are dropped
    Offset rewritten;   // bytes in it that were rewritten already
    bool compacted;     // members_ no longer in the order of the text
    bool holds_placed;
  };
  struct Member {
    Offset key_at;  // in keys_
    Offset key_size;
    Offset begin;         // of the key's quote
    Offset value_offset;  // from begin: the key as written and its colon
    Offset end;           // after the value
  };
  // An object whose members go out in another order than out_ holds them.
  struct Placed {
    Offset start;  // of the "{"
    Offset end;    // after the "}"
    Offset first_span;
    Offset spans;
  };
  struct Span {
    Offset begin;
    Offset end;
  };

  // A key repeated many times would otherwise keep a record per repetition
  // until its object closes.
  static constexpr Offset min_compaction = 64;
  static constexpr std::size_t small_object = 4096;

  static Offset narrow(std::size_t offset) { return static_cast<Offset>(offset); }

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
  void sort_by_key(typename std::vector<Member>::iterator first,
                   typename std::vector<Member>::iterator last) const;
  void sort_and_drop_repeats(std::size_t first);
  void rewrite(const Open& object);
  void place(const Open& object);
  void emit(std::string& text, std::size_t begin, std::size_t end) const;
  void emit_object(std::string& text, const Placed& object) const;

  std::string out_;
  std::vector<Open> objects_;
  std::vector<Member> members_;  // of the open objects, innermost last
  std::string keys_;             // their keys as read, unescaped
  std::string scratch_;
  std::vector<Member> outer_members_;
  std::vector<Placed> placed_;
  std::vector<Span> spans_;  // of the placed objects' members, in their order
};

template <class Offset>
void CanonicalWriter<Offset>::key(std::string_view text, bool plain) {
  Open& object = objects_.back();
  if (out_.back() != '{') {
    // The last one is the member read last: it is added after compacting.
    members_.back().end = narrow(out_.size());
    out_ += ',';
    if (members_.size() - object.first_member >= object.compact_at) {
      if (!in_strict_order(object.first_member)) {
        sort_and_drop_repeats(object.first_member);
        object.compacted = true;
      }
      object.compact_at = std::max(min_compaction, narrow(2 * (members_.size() - object.first_member)));
    }
  }
  const std::size_t begin = out_.size();
  append_string(text, plain);
  out_ += ':';
  members_.push_back({narrow(keys_.size()), narrow(text.size()), narrow(begin), narrow(out_.size() - begin), 0});
  keys_ += text;
}

template <class Offset>
void CanonicalWriter<Offset>::end_object() {
  const Open object = objects_.back();
  objects_.pop_back();
  if (members_.size() > object.first_member) members_.back().end = narrow(out_.size());
  const bool sorted = !object.compacted && in_strict_order(object.first_member);
  const std::size_t size = out_.size() - object.start;
  const bool placed =
      !sorted && (object.holds_placed || (size > small_object && 4 * std::size_t{object.rewritten} > 3 * size));
  if (!sorted) sort_and_drop_repeats(object.first_member);
  if (placed) {
    place(object);
  } else if (!sorted) {
    rewrite(object);
  }
  out_ += '}';
  if (!objects_.empty()) {
    // Its offsets must stay as they are once a placed object lies in it.
    Open& parent = objects_.back();
    parent.holds_placed = parent.holds_placed || placed || object.holds_placed;
    parent.rewritten += sorted ? object.rewritten : narrow(out_.size() - object.start);
  }
  // The outermost object's members are the only ones left.
  if (objects_.empty() && object.start == 0) outer_members_ = std::move(members_);
  members_.resize(object.first_member);
  keys_.resize(object.first_key);
}

// Stable: equal keys keep the order they were read in.
template <class Offset>
void CanonicalWriter<Offset>::sort_by_key(typename std::vector<Member>::iterator first,
                                         typename std::vector<Member>::iterator last) const {
  const auto before = [&](const Member& a, const Member& b) { return key_of(a) < key_of(b); };
  // Most objects are small; the library's stable sort takes a buffer each time.
  if (last - first > 16) return std::stable_sort(first, last, before);
  for (auto next = first; next != last; ++next) {
    for (auto at = next; at != first && before(at[0], at[-1]); --at) std::iter_swap(at, at - 1);
  }
}

template <class Offset>
bool CanonicalWriter<Offset>::in_strict_order(std::size_t first) const {
  for (std::size_t i = first + 1; i < members_.size(); ++i) {
    if (key_of(members_[i - 1]) >= key_of(members_[i])) return false;
  }
  return true;
}

template <class Offset>
void CanonicalWriter<Offset>::sort_and_drop_repeats(std::size_t first_member) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(first_member);
  sort_by_key(first, members_.end());
  auto kept = first;
  for (auto member = first; member != members_.end(); ++member) {
    // Of a run of equal keys, still in the order read, the last one counts.
    if (member + 1 != members_.end() && key_of(member[1]) == key_of(*member)) continue;
    *kept++ = *member;
  }
  members_.erase(kept, members_.end());
}

template <class Offset>
void CanonicalWriter<Offset>::rewrite(const Open& object) {
  scratch_.clear();
  for (auto member = members_.begin() + static_cast<std::ptrdiff_t>(object.first_member); member != members_.end();
       ++member) {
    if (!scratch_.empty()) scratch_ += ',';
    const std::size_t begin = object.start + 1 + scratch_.size();
    scratch_.append(out_, member->begin, member->end - member->begin);
    member->begin = narrow(begin);
    member->end = narrow(object.start + 1 + scratch_.size());
  }
  out_.resize(object.start + 1);
  out_ += scratch_;
}

template <class Offset>
void CanonicalWriter<Offset>::place(const Open& object) {
  placed_.push_back(
      {object.start, narrow(out_.size() + 1), narrow(spans_.size()), narrow(members_.size() - object.first_member)});
  for (std::size_t i = object.first_member; i < members_.size(); ++i) {
    spans_.push_back({members_[i].begin, members_[i].end});
  }
}

// out_[begin, end) with the placed objects in it in their own order.
template <class Offset>
void CanonicalWriter<Offset>::emit(std::string& text, std::size_t begin, std::size_t end) const {
  const auto after = [](const Placed& object, std::size_t offset) { return object.start < offset; };
  auto next = std::lower_bound(placed_.begin(), placed_.end(), begin, after);
  while (next != placed_.end() && next->start < end) {
    text.append(out_, begin, next->start - begin);
    emit_object(text, *next);
    begin = next->end;
    next = std::lower_bound(next + 1, placed_.end(), begin, after);
  }
  text.append(out_, begin, end - begin);
}

template <class Offset>
void CanonicalWriter<Offset>::emit_object(std::string& text, const Placed& object) const {
  text += '{';
  for (std::size_t i = object.first_span; i < object.first_span + object.spans; ++i) {
    if (i != object.first_span) text += ',';
    emit(text, spans_[i].begin, spans_[i].end);
  }
  text += '}';
}

template <class Offset>
std::string CanonicalWriter<Offset>::take_text(std::vector<CanonicalJson::Member>& outer) {
  outer.clear();
  outer.reserve(outer_members_.size());
  if (placed_.empty()) {
    for (const Member& member : outer_members_) outer.push_back({member.begin + member.value_offset, member.end});
    return std::move(out_);
  }
  members_ = {};
  keys_ = {};
  scratch_ = {};
  std::ranges::sort(placed_, {}, &Placed::start);
  std::string text;
  text.reserve(out_.size());
  if (out_.front() != '{') {
    emit(text, 0, out_.size());
    return text;
  }
  // The outermost object is put together here whether it was placed or not,
  // to learn where its members end up.
  text += '{';
  for (const Member& member : outer_members_) {
    if (text.size() > 1) text += ',';
    const std::size_t begin = text.size();
    emit(text, member.begin, member.end);
    outer.push_back({begin + member.value_offset, text.size()});
  }
  text += '}';
  return text;
}

}  // namespace
}  // namespace json_detail

std::expected<CanonicalJson, std::string> CanonicalJson::parse(std::string_view text) {
  // The text written is at most 4.5 times the input ("1e15" becomes
  // "1000000000000000.0").
  if (text.size() <= UINT32_MAX / 5) return write<std::uint32_t>(text);
  return write<std::size_t>(text);
}

template <class Offset>
std::expected<CanonicalJson, std::string> CanonicalJson::write(std::string_view text) {
  json_detail::CanonicalWriter<Offset> writer(text.size());
  json_detail::Reader reader(text, writer);
  if (auto read = reader.read(); !read) return std::unexpected(std::move(read.error()));
  std::vector<Member> members;
  std::string written = writer.take_text(members);
  return CanonicalJson(std::move(written), std::move(members));
}

// A key is written as the same key is escaped, so the written text of the
// one looked for is compared; no copy of each key need be kept.
const CanonicalJson::Member* CanonicalJson::find(std::string_view key) const {
  std::string written;
  json_detail::append_utf8_string(written, key);
  written += ':';
  std::size_t key_begin = 1;
  for (const Member& member : members_) {
    if (std::string_view(text_).substr(key_begin, member.value_begin - key_begin) == written) return &member;
    key_begin = member.value_end + 1;
  }
  return nullptr;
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
