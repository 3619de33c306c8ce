// IPv4 addresses of a link: adding one, and removing every address a link holds.
#pragma once

#include <cstdint>
#include <string_view>

#include "route/netlink_connection.h"

namespace tolvane::route {

// One RTM_NEWADDR (exclusive create); `name` serves only the failure text.
NetResult<> add_ipv4_address(Connection& connection, std::uint32_t index, Ipv4 address, std::uint8_t prefix_len,
                             std::string_view name);

// Reads the whole dump of every address first, then deletes, one at a time,
// each one whose link is `index`, IPv4 and IPv6 alike. An address the kernel
// already removed (EADDRNOTAVAIL) counts as deleted.
NetResult<> flush_link_addresses(Connection& connection, std::uint32_t index, std::string_view name);

// The operations of add_addr and flush_addrs, run inside a blocking run.
// `ip` is the caller's text of `address`, shown in the success record.
NetResult<> netlink_add_addr(NetlinkRuntime& runtime, std::string_view name, Ipv4 address, std::uint8_t prefix_len,
                             std::string_view ip);
NetResult<> netlink_flush_addrs(NetlinkRuntime& runtime, std::string_view name);

}  // namespace tolvane::route
