#include "route/address.h"

#include <linux/rtnetlink.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/log.h"
#include "common/log_targets.h"
#include "route/link.h"

namespace tolvane::route {

using error::NetError;
using error::NetlinkRequestError;

namespace {

NetError flush_failure(std::string_view context, std::string_view name, const NetlinkRequestError& failure) {
  return error::classify_netlink_failure(fmt::format("{} {}", context, name), failure.to_text());
}

// When a primary address goes, the kernel takes its secondaries of the same
// subnet with it, yet a dump already under way still lists them.
bool already_gone(const NetlinkRequestError& failure) {
  return failure.kind() == NetlinkRequestError::Kind::Refused && failure.code() == -EADDRNOTAVAIL;
}

}  // namespace

NetResult<> add_ipv4_address(Connection& connection, std::uint32_t index, Ipv4 address, std::uint8_t prefix_len,
                             std::string_view name) {
  auto added = connection.request(address_add_request(index, address, prefix_len)).until_end();
  if (!added) {
    const std::string context =
        fmt::format("add_addr {}.{}.{}.{} on {}", address[0], address[1], address[2], address[3], name);
    return std::unexpected(error::classify_add_failure(context, std::move(added.error())));
  }
  return {};
}

NetResult<> flush_link_addresses(Connection& connection, std::uint32_t index, std::string_view name) {
  AnswerStream dump = connection.request(address_dump_request());
  // The whole dump is read before the first deletion: the kernel makes each
  // part of it from where the last one ended, and a deletion made meanwhile
  // would shift that place, so addresses would go unreported and stay.
  dump.read_ahead();
  while (auto item = dump.next_of_type(RTM_NEWADDR)) {
    if (!*item) return std::unexpected(flush_failure("list addrs", name, item->error()));
    if (address_index_of(**item) != index) continue;
    auto deleted = connection.request(address_delete_request((*item)->bytes)).until_end();
    if (!deleted && !already_gone(deleted.error())) {
      return std::unexpected(flush_failure("del addr", name, deleted.error()));
    }
  }
  return {};
}

NetResult<> netlink_add_addr(NetlinkRuntime& runtime, std::string_view name, Ipv4 address, std::uint8_t prefix_len,
                             std::string_view ip) {
  return on_link(runtime, name, [&](Connection& connection, std::uint32_t index) -> NetResult<> {
    if (auto added = add_ipv4_address(connection, index, address, prefix_len, name); !added) return added;
    log::debug(log::ROUTE_TARGET, "Added {}/{} to {}", ip, prefix_len, name);
    return {};
  });
}

NetResult<> netlink_flush_addrs(NetlinkRuntime& runtime, std::string_view name) {
  return on_link(runtime, name, [&](Connection& connection, std::uint32_t index) -> NetResult<> {
    if (auto flushed = flush_link_addresses(connection, index, name); !flushed) return flushed;
    log::debug(log::ROUTE_TARGET, "Flushed addresses on {}", name);
    return {};
  });
}

}  // namespace tolvane::route
