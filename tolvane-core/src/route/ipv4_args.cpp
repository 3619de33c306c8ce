#include "route/ipv4_args.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace tolvane::route {
namespace {

// glibc's inet_pton reads exactly four decimal octets of at most 255 with no
// leading zero and nothing around them; it reads a C string, so the value
// must be short enough and hold no NUL.
std::optional<Ipv4> parse_dotted_quad(std::string_view text) {
  char terminated[16] = {};
  if (text.size() >= sizeof terminated || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(terminated, text.data(), text.size());
  Ipv4 address{};
  if (::inet_pton(AF_INET, terminated, address.data()) != 1) return std::nullopt;
  return address;
}

}  // namespace

NetResult<> validate_prefix_len(std::uint8_t prefix_len) {
  if (prefix_len > 32) {
    return std::unexpected(error::NetError::message(fmt::format("invalid IPv4 prefix length: {}", prefix_len)));
  }
  return {};
}

NetResult<Ipv4> parse_ipv4_arg(std::string_view label, std::string_view value) {
  if (auto address = parse_dotted_quad(value)) return *address;
  return std::unexpected(
      error::NetError::message(fmt::format("invalid {} {}: invalid IPv4 address syntax", label, value)));
}

NetResult<Ipv4> parse_ipv4_with_prefix(std::string_view label, std::string_view value, std::uint8_t prefix_len) {
  if (auto valid = validate_prefix_len(prefix_len); !valid) return std::unexpected(std::move(valid.error()));
  return parse_ipv4_arg(label, value);
}

}  // namespace tolvane::route
