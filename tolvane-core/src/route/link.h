// Links by name: the lookup and link-up steps that every netlink operation
// shares, and the set-up operation itself.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "route/netlink_connection.h"

namespace tolvane::route {

// The index of the link named `name`: one RTM_GETLINK, one answer read.
// Errors are final; callers pass them on unchanged.
NetResult<std::uint32_t> link_index_by_name(Connection& connection, std::string_view name);

// Sets the up flag of the link; `name` serves only the failure text.
NetResult<> bring_link_up(Connection& connection, std::uint32_t index, std::string_view name);

// The frame of an operation on one link: opens the call's connection (a
// failure reads "{context}: {os error}"), looks the link up by name, then
// runs `step(connection, index)`. The connection is closed on return.
template <class Step>
NetResult<> on_link(NetlinkRuntime& runtime, std::string_view name, Step&& step,
                    std::string_view context = "netlink") {
  auto connection = open_netlink_handle(runtime, context);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto index = link_index_by_name(**connection, name);
  if (!index) return std::unexpected(std::move(index.error()));
  return std::forward<Step>(step)(**connection, *index);
}

// The operation of set_link_up, run inside a blocking run.
NetResult<> netlink_set_link_up(NetlinkRuntime& runtime, std::string_view name);

}  // namespace tolvane::route
