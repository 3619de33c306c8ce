#include "route/configure_link.h"

#include "common/log.h"
#include "common/log_targets.h"
#include "route/address.h"
#include "route/link.h"

namespace tolvane::route {

NetResult<> netlink_configure_tap(NetlinkRuntime& runtime, std::string_view name, Ipv4 address,
                                  std::uint8_t prefix_len, std::string_view host_ip) {
  return on_link(runtime, name, [&](Connection& connection, std::uint32_t index) -> NetResult<> {
    if (auto flushed = flush_link_addresses(connection, index, name); !flushed) return flushed;
    if (auto added = add_ipv4_address(connection, index, address, prefix_len, name); !added) return added;
    if (auto up = bring_link_up(connection, index, name); !up) return up;
    log::debug(log::ROUTE_TARGET, "Configured TAP {} with {}/{}", name, host_ip, prefix_len);
    return {};
  });
}

}  // namespace tolvane::route
