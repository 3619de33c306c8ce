// The readers of received netlink messages, on datagrams split into messages
// the way the connection does, and the classifiers of a failed request's text.
#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "error/net_error.h"
#include "route/netlink_message.h"

namespace {

using tolvane::route::Answer;

void read_datagram(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> buffer(data, data + size);  // aligned like the connection's buffer
  int remaining = static_cast<int>(size);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
       tolvane::route::message_fits(header, remaining); header = mnl_nlmsg_next(header, &remaining)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
    const Answer answer{std::vector<std::uint8_t>(bytes, bytes + header->nlmsg_len)};
    (void)tolvane::route::render_answer(answer);
    (void)tolvane::route::link_index_of(answer);
    (void)tolvane::route::address_index_of(answer);
    (void)tolvane::route::route_dst_len_of(answer);
    (void)tolvane::route::route_output_links_of(answer);
    if (const auto name = tolvane::route::link_name_of(answer); name && name->find('\0') != std::string::npos) {
      std::abort();  // a name ends at its first zero byte
    }
    const auto request = tolvane::route::address_delete_request(answer.bytes);
    std::uint32_t length;
    std::memcpy(&length, request.data(), sizeof length);
    if (length != request.size() || request.size() % 4 != 0) std::abort();
  }
}

// The documented rule, checked at every occurrence of the key.
bool reference_has_code(std::string_view text, std::string_view key, std::int32_t code) {
  const auto alnum = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  for (std::size_t at = 0; at + key.size() <= text.size(); ++at) {
    if (text.substr(at, key.size()) != key) continue;
    if (at > 0 && alnum(text[at - 1])) continue;
    std::size_t pos = at + key.size();
    if (!key.ends_with(':')) {
      if (pos >= text.size() || std::strchr(" \t\n\f\r", text[pos]) == nullptr || text[pos] == 0) continue;
    }
    // Unicode white space: the ASCII ones with VT, then the multi-byte ones.
    for (;;) {
      const std::string_view rest = text.substr(pos);
      if (!rest.empty() && (rest[0] == ' ' || (rest[0] >= '\t' && rest[0] <= '\r'))) {
        pos += 1;
        continue;
      }
      bool found = false;
      for (const std::string_view space : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                           "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                           "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
        if (rest.starts_with(space)) {
          pos += space.size();
          found = true;
          break;
        }
      }
      if (!found) break;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    const std::size_t digits = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == digits) continue;
    if (pos < text.size() && alnum(text[pos])) continue;
    std::string number = std::string(negative ? "-" : "") + std::string(text.substr(digits, pos - digits));
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(number.c_str(), &end, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) continue;
    if (value == code) return true;
  }
  return false;
}

void read_failure_text(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const struct {
    std::string_view key;
    std::int32_t code;
  } keys[] = {{"errno", 1}, {"os error", 1}, {"code:", -1}, {"errno", 0}, {"code:", INT32_MIN}};
  for (const auto& [key, code] : keys) {
    if (tolvane::error::text_has_code(text, key, code) != reference_has_code(text, key, code)) std::abort();
  }
  const auto error = tolvane::error::classify_netlink_failure("ctx", text);
  if (error.kind() == tolvane::error::NetError::Kind::Message && error.to_text() != "ctx: " + std::string(text)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, so one corpus serves both.
  if (data[0] & 1) {
    read_failure_text(data + 1, size - 1);
  } else {
    read_datagram(data + 1, size - 1);
  }
  return 0;
}
