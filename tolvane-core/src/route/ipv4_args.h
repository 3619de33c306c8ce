// The checks every networking call runs on its arguments before it builds
// the netlink runtime or opens anything.
#pragma once

#include <cstdint>
#include <string_view>

#include "route/netlink_connection.h"

namespace tolvane::route {

// 0 to 32; anything else is "invalid IPv4 prefix length: {}".
NetResult<> validate_prefix_len(std::uint8_t prefix_len);

// A strict dotted quad: four octets of one to three digits, at most 255, no
// leading zero, nothing around them. Refused: "invalid {label} {value}: invalid IPv4 address syntax".
NetResult<Ipv4> parse_ipv4_arg(std::string_view label, std::string_view value);

// Both checks of an address argument in their order: the prefix length first.
NetResult<Ipv4> parse_ipv4_with_prefix(std::string_view label, std::string_view value, std::uint8_t prefix_len);

}  // namespace tolvane::route
