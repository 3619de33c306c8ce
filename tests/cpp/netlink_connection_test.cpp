// The connection against the kernel, with read-only requests only (lookups
// and dumps): nothing of the host's network is changed.
#include "route/netlink_connection.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "netlink_fds.h"
#include "route/link.h"
#include "route/netlink_message.h"
#include "route/netlink_runtime.h"

namespace tolvane::route {
namespace {

bool fd_open(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0;
}

TEST(NetlinkConnection, NumbersRequestsFromOneAndReadsTheirAnswers) {
  NetlinkRun run;
  auto connection = open_netlink_handle(run.runtime());
  ASSERT_TRUE(connection);
  for (std::uint32_t seq : {1u, 2u}) {
    AnswerStream answers = (*connection)->request(link_by_name_request("lo"));
    auto first = answers.next_of_type(RTM_NEWLINK);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->header().nlmsg_seq, seq);
    EXPECT_EQ(link_name_of(**first), "lo");
    EXPECT_FALSE(answers.next()) << "a single answer ends the stream";
  }
}

TEST(NetlinkConnection, ARefusalIsAnItemOfItsStream) {
  NetlinkRun run;
  auto connection = open_netlink_handle(run.runtime());
  ASSERT_TRUE(connection);
  auto index = link_index_by_name(**connection, "no-such-link0");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().to_text(),
            "Failed to find device no-such-link0: Received a netlink error message No such device (os error 19)");
  // The connection goes on after a refusal.
  auto lo = link_index_by_name(**connection, "lo");
  ASSERT_TRUE(lo);
  EXPECT_EQ(*lo, 1u);
}

TEST(NetlinkConnection, ARequestBetweenTwoDumpItemsLeavesTheDumpWhole) {
  NetlinkRun run;
  auto connection = open_netlink_handle(run.runtime());
  ASSERT_TRUE(connection);
  auto count_routes = [&](bool interleave) {
    AnswerStream dump = (*connection)->request(route_dump_request());
    int routes = 0;
    while (auto item = dump.next_of_type(RTM_NEWROUTE)) {
      EXPECT_TRUE(*item) << item->error().to_text();
      ++routes;
      if (interleave) {
        auto lo = link_index_by_name(**connection, "lo");
        EXPECT_TRUE(lo);
      }
    }
    return routes;
  };
  EXPECT_EQ(count_routes(true), count_routes(false));
}

TEST(NetlinkConnection, ANameTooLongForARequestIsRefusedUnsent) {
  NetlinkRun run;
  auto connection = open_netlink_handle(run.runtime());
  ASSERT_TRUE(connection);
  // The name attribute's 16-bit length covers its 4-byte head and the zero byte.
  const std::string too_long(65531, 'a');
  auto refused = link_index_by_name(**connection, too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_text(), "Failed to find device " + too_long + ": name too long for a netlink request");
  const std::string longest(65530, 'a');
  auto sent = link_index_by_name(**connection, longest);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(
      sent.error().to_text().starts_with("Failed to find device " + longest + ": Received a netlink error message"));
}

TEST(NetlinkConnection, AnAnswerOfAnotherTypeIsUnexpected) {
  NetlinkRun run;
  auto connection = open_netlink_handle(run.runtime());
  ASSERT_TRUE(connection);
  AnswerStream answers = (*connection)->request(link_by_name_request("lo"));
  auto first = answers.next_of_type(RTM_NEWROUTE);
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_TRUE(first->error().to_text().starts_with(
      "Received an unexpected message NetlinkMessage { header: NetlinkHeader { length: "))
      << first->error().to_text();
}

TEST(NetlinkConnection, ARequestCutOffByAFailedSocketFails) {
  NetlinkRun run;
  const int socket_fd = next_free_fd();
  auto connection = open_netlink_handle(run.runtime());
  ASSERT_TRUE(connection);
  // Put a file that is no socket in the socket's place, so the send fails.
  const int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_a_socket, 0);
  ASSERT_EQ(::dup2(not_a_socket, socket_fd), socket_fd);
  ::close(not_a_socket);
  const std::string failed = "A netlink request failed";
  auto dump = (*connection)->request(link_by_name_request("lo")).until_end();
  ASSERT_FALSE(dump);
  EXPECT_EQ(dump.error().to_text(), failed);
  auto later = (*connection)->request(link_by_name_request("lo")).until_end();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_text(), failed);
}

TEST(NetlinkConnection, TheSocketClosesWithTheConnection) {
  NetlinkRun run;
  const int socket_fd = next_free_fd();
  {
    auto connection = open_netlink_handle(run.runtime());
    ASSERT_TRUE(connection);
    EXPECT_TRUE(fd_open(socket_fd));
    EXPECT_TRUE(link_index_by_name(**connection, "lo"));
  }
  EXPECT_FALSE(fd_open(socket_fd));
}

TEST(NetlinkRuntime, ARunOnAThreadAlreadyInsideOneIsRefused) {
  NetlinkRun outer;
  try {
    NetlinkRun inner;
    FAIL() << "a nested run was allowed";
  } catch (const std::exception& panic) {
    EXPECT_EQ(std::string(panic.what()),
              "Cannot start a runtime from within a runtime. This happens because a function (like `block_on`) "
              "attempted to block the current thread while the thread is being used to drive asynchronous tasks.");
  }
  // The outer run is still usable.
  auto connection = open_netlink_handle(outer.runtime());
  ASSERT_TRUE(connection);
  EXPECT_TRUE(link_index_by_name(**connection, "lo"));
}

}  // namespace
}  // namespace tolvane::route
