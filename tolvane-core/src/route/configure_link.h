// A link's whole host-side IPv4 set-up in one exchange: the netlink part of
// configure_tap and prepare_tap.
#pragma once

#include <cstdint>
#include <string_view>

#include "route/netlink_connection.h"
#include "route/netlink_runtime.h"

namespace tolvane::route {

// Over one connection: look the link up, remove all its addresses, add
// address/prefix_len, set it up. `host_ip` is the caller's text of `address`.
NetResult<> netlink_configure_tap(NetlinkRuntime& runtime, std::string_view name, Ipv4 address,
                                  std::uint8_t prefix_len, std::string_view host_ip);

}  // namespace tolvane::route
