#include "tap/prepare.h"

#include <fmt/format.h>

#include "route/ipv4_args.h"
#include "sysctl/write_sysctl.h"
#include "tap/configure.h"
#include "tap/create_tap.h"

namespace tolvane::tap {

route::NetResult<> prepare_tap(std::string_view name, std::uint32_t owner_uid, std::string_view host_ip,
                               std::uint8_t prefix_len, bool route_localnet) {
  if (auto address = route::parse_ipv4_with_prefix("host IP", host_ip, prefix_len); !address) {
    return std::unexpected(std::move(address.error()));
  }
  // A device left from an earlier preparation is configured again.
  if (auto created = create_tap_device(name, owner_uid); !created && created.error().kind() != NetError::Kind::Exists) {
    return created;
  }
  if (auto configured = configure_tap_blocking(name, host_ip, prefix_len); !configured) return configured;
  if (!route_localnet) return {};
  // The path keeps the name whole: a dot in "tap.1" is part of the name.
  return sysctl::write_sysctl_path(fmt::format("net/ipv4/conf/{}/route_localnet", name), "1");
}

}  // namespace tolvane::tap
