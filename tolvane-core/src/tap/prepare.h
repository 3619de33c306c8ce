// The whole host-side preparation of a guest's TAP device.
#pragma once

#include <cstdint>
#include <string_view>

#include "route/netlink_connection.h"

namespace tolvane::tap {

// Checks the prefix length and host_ip first; then creates the persistent
// TAP device for owner_uid (one that already exists is fine), configures it
// as configure_tap_blocking does, and with route_localnet sets
// net/ipv4/conf/<name>/route_localnet to 1, the name taken as it stands.
// Nothing an earlier step did is undone when a later one fails.
route::NetResult<> prepare_tap(std::string_view name, std::uint32_t owner_uid, std::string_view host_ip,
                               std::uint8_t prefix_len, bool route_localnet);

}  // namespace tolvane::tap
