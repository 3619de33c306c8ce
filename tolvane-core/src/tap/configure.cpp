#include "tap/configure.h"

#include "route/configure_link.h"
#include "route/ipv4_args.h"
#include "route/netlink_runtime.h"

namespace tolvane::tap {

route::NetResult<> configure_tap_blocking(std::string_view name, std::string_view host_ip, std::uint8_t prefix_len) {
  auto address = route::parse_ipv4_with_prefix("host IP", host_ip, prefix_len);
  if (!address) return std::unexpected(std::move(address.error()));
  return route::block_on_netlink([&](route::NetlinkRuntime& runtime) {
    return route::netlink_configure_tap(runtime, name, *address, prefix_len, host_ip);
  });
}

}  // namespace tolvane::tap
