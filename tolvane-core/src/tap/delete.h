// Deleting a TAP device (or any link) by name over rtnetlink.
#pragma once

#include <string_view>

#include "route/netlink_connection.h"
#include "route/netlink_runtime.h"

namespace tolvane::tap {

// The operation of delete_tap, run inside a blocking run: looks the link up
// and deletes it, whatever its kind.
route::NetResult<> netlink_delete_tap(route::NetlinkRuntime& runtime, std::string_view name);

}  // namespace tolvane::tap
