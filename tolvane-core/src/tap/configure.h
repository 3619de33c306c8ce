// Giving a TAP device (or any link) its host-side IPv4 set-up in one call.
#pragma once

#include <cstdint>
#include <string_view>

#include "route/netlink_connection.h"

namespace tolvane::tap {

// Checks the prefix length, then host_ip ("host IP"), before anything is
// opened, then runs route::netlink_configure_tap in a blocking run.
route::NetResult<> configure_tap_blocking(std::string_view name, std::string_view host_ip, std::uint8_t prefix_len);

}  // namespace tolvane::tap
