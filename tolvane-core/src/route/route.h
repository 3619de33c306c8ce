// IPv4 routes: adding one through a link, and finding the interface of the
// default route.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "route/netlink_connection.h"

namespace tolvane::route {

// dest/prefix_len through the link `dev`, main table, exclusive create;
// `dest_text` is the caller's text of `dest`, shown in failures and the record.
NetResult<> netlink_add_route(NetlinkRuntime& runtime, std::string_view dev, Ipv4 dest, std::uint8_t prefix_len,
                              std::string_view dest_text);

// The name of the first link, in the order of the IPv4 route dump of the
// main table, that a route with destination length 0 leaves through: its
// RTA_OIF, then its next hops. Routes of other tables never count. The name
// is UTF-8.
NetResult<std::string> netlink_default_interface(NetlinkRuntime& runtime);

}  // namespace tolvane::route
