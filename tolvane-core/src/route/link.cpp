#include "route/link.h"

#include <linux/rtnetlink.h>

#include <fmt/format.h>

#include "common/log.h"
#include "common/log_targets.h"
#include "error/escape.h"

namespace tolvane::route {

using error::NetError;

NetResult<std::uint32_t> link_index_by_name(Connection& connection, std::string_view name) {
  // The kernel reads the name up to its first NUL, so "t0\0x" would find t0.
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(
        NetError::message(fmt::format("Failed to find device {}: name contains a NUL byte", error::escaped(name))));
  }
  Message request = link_by_name_request(name);
  if (request.empty()) {
    return std::unexpected(
        NetError::message(fmt::format("Failed to find device {}: name too long for a netlink request", name)));
  }
  AnswerStream answers = connection.request(std::move(request));
  auto first = answers.next_of_type(RTM_NEWLINK);
  // A lookup is answered by one message or a refusal; an empty end is no device.
  if (!first) return std::unexpected(NetError::device_not_found(std::string(name)));
  std::optional<std::uint32_t> index;
  if (*first) index = link_index_of(**first);
  if (!index) {
    const std::string failure = *first ? "Received an unexpected message " + render_answer(**first)
                                       : first->error().to_text();
    return std::unexpected(NetError::message(fmt::format("Failed to find device {}: {}", name, failure)));
  }
  return *index;
}

NetResult<> bring_link_up(Connection& connection, std::uint32_t index, std::string_view name) {
  auto acknowledged = connection.request(link_up_request(index)).until_end();
  if (!acknowledged) {
    return std::unexpected(
        error::classify_netlink_failure(fmt::format("set_link_up {}", name), acknowledged.error().to_text()));
  }
  return {};
}

NetResult<> netlink_set_link_up(NetlinkRuntime& runtime, std::string_view name) {
  return on_link(runtime, name, [&](Connection& connection, std::uint32_t index) -> NetResult<> {
    if (auto up = bring_link_up(connection, index, name); !up) return up;
    log::debug(log::ROUTE_TARGET, "Link {} set UP", name);
    return {};
  });
}

}  // namespace tolvane::route
