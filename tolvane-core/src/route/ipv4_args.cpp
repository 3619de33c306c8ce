#include "route/ipv4_args.h"

#include <fmt/format.h>

namespace tolvane::route {
namespace {

std::optional<Ipv4> parse_dotted_quad(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  Ipv4 address{};
  std::size_t at = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    }
    const std::size_t digits = at - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address[octet] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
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
