#include "tap/configure.h"

#include "common/log.h"
#include "route/address.h"
#include "route/ipv4_args.h"
#include "route/link.h"

namespace tolvane::tap {

using route::Connection;
using route::NetResult;

NetResult<> netlink_configure_tap(route::NetlinkRuntime& runtime, std::string_view name, route::Ipv4 address,
                                  std::uint8_t prefix_len, std::string_view host_ip) {
  return route::on_link(runtime, name, [&](Connection& connection, std::uint32_t index) -> NetResult<> {
    if (auto flushed = route::flush_link_addresses(connection, index, name); !flushed) return flushed;
    if (auto added = route::add_ipv4_address(connection, index, address, prefix_len, name); !added) return added;
    if (auto up = route::bring_link_up(connection, index, name); !up) return up;
    log::debug("tolvane_core::route", "Configured TAP {} with {}/{}", name, host_ip, prefix_len);
    return {};
  });
}

NetResult<> configure_tap_blocking(std::string_view name, std::string_view host_ip, std::uint8_t prefix_len) {
  auto address = route::parse_ipv4_with_prefix("host IP", host_ip, prefix_len);
  if (!address) return std::unexpected(std::move(address.error()));
  return route::block_on_netlink([&](route::NetlinkRuntime& runtime) {
    return netlink_configure_tap(runtime, name, *address, prefix_len, host_ip);
  });
}

}  // namespace tolvane::tap
