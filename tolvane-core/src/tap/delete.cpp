#include "tap/delete.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/log_targets.h"
#include "route/link.h"

namespace tolvane::tap {

using route::Connection;
using route::NetResult;

NetResult<> netlink_delete_tap(route::NetlinkRuntime& runtime, std::string_view name) {
  auto delete_link = [&](Connection& connection, std::uint32_t index) -> NetResult<> {
    auto deleted = connection.request(route::link_delete_request(index)).until_end();
    if (!deleted) {
      return std::unexpected(
          error::NetError::message(fmt::format("Failed to delete {}: {}", name, deleted.error().to_text())));
    }
    log::debug(log::TAP_TARGET, "TAP {} deleted", name);
    return {};
  };
  return route::on_link(runtime, name, delete_link, "netlink connection failed");
}

}  // namespace tolvane::tap
