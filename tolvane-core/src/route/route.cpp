#include "route/route.h"

#include <linux/rtnetlink.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/log.h"
#include "common/log_targets.h"
#include "common/utf8.h"
#include "error/escape.h"
#include "route/link.h"

namespace tolvane::route {

using error::escaped;
using error::NetError;

namespace {

// What one link of a default route (its RTA_OIF or a next hop's) gives: a
// name, nothing (try the next one), or an error that ends the search.
NetResult<std::optional<std::string>> name_of_link(Connection& connection, std::uint32_t index) {
  AnswerStream answers = connection.request(link_by_index_request(index));
  auto first = answers.next_of_type(RTM_NEWLINK);
  if (!first) return std::nullopt;
  if (!*first) return std::unexpected(NetError::message("get link: " + first->error().to_text()));
  auto name = link_name_of(**first);
  if (name && !is_valid_utf8(*name)) {
    // Python gets a str; a lossy one would name a link the host does not have.
    return std::unexpected(NetError::message(
        fmt::format("get link: the name of interface {} is not valid UTF-8: \"{}\"", index, escaped(*name))));
  }
  return name;
}

// The connection for the link requests of the search, opened for the first
// one. Not the dump's: there an answer would queue behind the parts of the
// dump the kernel has already made, and reading those would make it make more.
class LinkConnection {
 public:
  explicit LinkConnection(NetlinkRuntime& runtime) : runtime_(&runtime) {}

  NetResult<Connection*> get() {
    if (!connection_) {
      auto opened = open_netlink_handle(*runtime_);
      if (!opened) return std::unexpected(std::move(opened.error()));
      connection_ = std::move(*opened);
    }
    return connection_.get();
  }

 private:
  NetlinkRuntime* runtime_;
  std::unique_ptr<Connection> connection_;
};

// A namespace whose main table never held a route has no such table, and a
// strict dump of it ends with ENOENT: it holds no default route either.
bool is_missing_table(const error::NetlinkRequestError& failure) {
  return failure.kind() == error::NetlinkRequestError::Kind::Refused && failure.code() == -ENOENT;
}

}  // namespace

NetResult<> netlink_add_route(NetlinkRuntime& runtime, std::string_view dev, Ipv4 dest, std::uint8_t prefix_len,
                              std::string_view dest_text) {
  return on_link(runtime, dev, [&](Connection& connection, std::uint32_t index) -> NetResult<> {
    auto added = connection.request(route_add_request(dest, prefix_len, index)).until_end();
    if (!added) {
      const std::string context = fmt::format("add_route {}/{} dev {}", dest_text, prefix_len, dev);
      return std::unexpected(error::classify_add_failure(context, std::move(added.error())));
    }
    log::debug(log::ROUTE_TARGET, "Route {}/{} via {}", dest_text, prefix_len, dev);
    return {};
  });
}

NetResult<std::string> netlink_default_interface(NetlinkRuntime& runtime) {
  auto connection = open_netlink_handle(runtime);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The host's default route is main's: with strict checking the kernel
  // dumps that table alone, however many routes the others hold. A kernel
  // without it dumps every table, in the order of their number modulo 256
  // (so most come before main), and the table test below passes over the
  // others' routes.
  (void)(*connection)->check_strictly();
  // Route by route as the dump comes: the kernel lists a table in address
  // order, default routes first, and makes no more of the dump than is read.
  // A return leaves the rest unmade; closing the socket ends it.
  AnswerStream dump = (*connection)->request(route_dump_request());
  LinkConnection links(runtime);
  while (auto item = dump.next_of_type(RTM_NEWROUTE)) {
    if (!*item) {
      if (is_missing_table(item->error())) break;
      return std::unexpected(NetError::message("get routes: " + item->error().to_text()));
    }
    if (route_dst_len_of(**item) != 0 || route_table_of(**item) != RT_TABLE_MAIN) continue;
    for (std::uint32_t index : route_output_links_of(**item)) {
      auto link_connection = links.get();
      if (!link_connection) return std::unexpected(std::move(link_connection.error()));
      auto name = name_of_link(**link_connection, index);
      if (!name) return std::unexpected(std::move(name.error()));
      if (*name) return std::move(**name);
    }
  }
  return std::unexpected(NetError::message("No default route found"));
}

}  // namespace tolvane::route
