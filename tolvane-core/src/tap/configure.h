// Giving a TAP device (or any link) its host-side IPv4 set-up in one exchange.
#pragma once

#include <cstdint>
#include <string_view>

#include "route/netlink_connection.h"
#include "route/netlink_runtime.h"

namespace tolvane::tap {

// Over one connection: look the link up, remove all its addresses, add
// address/prefix_len, set it up. `host_ip` is the caller's text of `address`.
route::NetResult<> netlink_configure_tap(route::NetlinkRuntime& runtime, std::string_view name, route::Ipv4 address,
                                         std::uint8_t prefix_len, std::string_view host_ip);

// Checks the prefix length, then host_ip ("host IP"), before anything is
// opened, then runs netlink_configure_tap in a blocking run.
route::NetResult<> configure_tap_blocking(std::string_view name, std::string_view host_ip, std::uint8_t prefix_len);

}  // namespace tolvane::tap
