// Dumps that span many datagrams, in a network namespace of the test's own
// (made on a thread of its own, and gone with it): how far a dump is read,
// and what a connection can still do after a reader stopped early.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cstddef>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "netlink_fds.h"
#include "route/link.h"
#include "route/netlink_connection.h"
#include "route/netlink_message.h"
#include "route/netlink_runtime.h"
#include "route/route.h"

namespace tolvane::route {
namespace {

// Enough /32 routes that the kernel's dump of them takes dozens of datagrams.
constexpr int kManyRoutes = 3000;

// Runs `body` in a new network namespace on a thread of its own; returns the
// errno of a refused unshare (the body did not run), else 0.
int in_private_netns(const std::function<void()>& body) {
  int refused = 0;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = errno;
      return;
    }
    body();
  }).join();
  return refused;
}

// lo up, a default route through it, then kManyRoutes host routes.
void fill_routing_table(Connection& connection) {
  ASSERT_TRUE(connection.request(link_up_request(1)).until_end());
  ASSERT_TRUE(connection.request(route_add_request({0, 0, 0, 0}, 0, 1)).until_end());
  for (int n = 0; n < kManyRoutes; ++n) {
    const Ipv4 dest{10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                    static_cast<std::uint8_t>(n)};
    ASSERT_TRUE(connection.request(route_add_request(dest, 32, 1)).until_end()) << n;
  }
}

class NetlinkDump : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const int refused = in_private_netns([] {}); refused != 0) {
      GTEST_SKIP() << "needs a network namespace of its own: " << std::strerror(refused);
    }
  }

  // Runs `body` inside a blocking run in a namespace whose routing table
  // fill_routing_table has filled.
  static void with_many_routes(const std::function<void(NetlinkRun&)>& body) {
    in_private_netns([&] {
      NetlinkRun run;
      {
        auto setup = open_netlink_handle(run.runtime());
        ASSERT_TRUE(setup);
        fill_routing_table(**setup);
      }
      body(run);
    });
  }
};

// Whether the kernel still has a dump under way on the netlink socket `fd`
// of the calling thread's namespace (the Dump column of its netlink table).
bool kernel_dump_running(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return false;
  std::ifstream table("/proc/thread-self/net/netlink");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sk, eth, pid, groups, rmem, wmem, dump, locks, drops, inode;
    fields >> sk >> eth >> pid >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode;
    if (inode == std::to_string(info.st_ino)) return dump != "0";
  }
  ADD_FAILURE() << "socket " << fd << " is not in the netlink table";
  return false;
}

int count_routes(Connection& connection) {
  AnswerStream dump = connection.request(route_dump_request());
  int routes = 0;
  while (auto item = dump.next_of_type(RTM_NEWROUTE)) {
    EXPECT_TRUE(*item) << item->error().to_text();
    ++routes;
  }
  return routes;
}

TEST_F(NetlinkDump, IsReadOnlyAsFarAsItsReaderGoesAndLeavesTheConnectionSound) {
  with_many_routes([](NetlinkRun& run) {
    int whole = 0;
    {
      auto counting = open_netlink_handle(run.runtime());
      ASSERT_TRUE(counting);
      whole = count_routes(**counting);
    }
    ASSERT_GT(whole, kManyRoutes);

    const int socket_fd = next_free_fd();
    auto connection = open_netlink_handle(run.runtime());
    ASSERT_TRUE(connection);
    {
      AnswerStream dump = (*connection)->request(route_dump_request());
      auto first = dump.next_of_type(RTM_NEWROUTE);
      ASSERT_TRUE(first && *first);
      EXPECT_EQ(route_dst_len_of(**first), 0) << "the default route leads the dump";
      EXPECT_TRUE(kernel_dump_running(socket_fd)) << "the first item took the whole dump in";
    }
    // Given up half-way, the dump no longer stands in the way of the
    // connection's later requests, another dump included.
    auto lo = link_index_by_name(**connection, "lo");
    ASSERT_TRUE(lo) << lo.error().to_text();
    EXPECT_EQ(*lo, 1u);
    EXPECT_EQ(count_routes(**connection), whole);
    EXPECT_FALSE(kernel_dump_running(socket_fd));
  });
}

TEST_F(NetlinkDump, TheDefaultInterfaceIsFoundAmongManyRoutesWithNoSocketLeft) {
  with_many_routes([](NetlinkRun& run) {
    const int free_before = next_free_fd();
    auto name = netlink_default_interface(run.runtime());
    ASSERT_TRUE(name) << name.error().to_text();
    EXPECT_EQ(*name, "lo");
    EXPECT_EQ(next_free_fd(), free_before);
  });
}

TEST_F(NetlinkDump, ADumpTheKernelEndsWithAnErrorEndsWithThatError) {
  in_private_netns([] {
    NetlinkRun run;
    auto connection = open_netlink_handle(run.runtime());
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->check_strictly());
    // Strictly checked, a dump of a table that does not exist ends with an
    // NLMSG_DONE that carries ENOENT.
    Message dump_of_table_77 = route_dump_request();
    reinterpret_cast<rtmsg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(dump_of_table_77.data())))->rtm_table = 77;
    AnswerStream dump = (*connection)->request(std::move(dump_of_table_77));
    auto item = dump.next_of_type(RTM_NEWROUTE);
    ASSERT_TRUE(item) << "the dump read as complete";
    ASSERT_FALSE(*item);
    EXPECT_EQ(item->error().to_text(), "Received a netlink error message No such file or directory (os error 2)");
    EXPECT_FALSE(dump.next());
    // The connection goes on.
    auto lo = link_index_by_name(**connection, "lo");
    ASSERT_TRUE(lo) << lo.error().to_text();
  });
}

// Makes the calling thread's NETLINK_GET_STRICT_CHK requests fail with
// ENOPROTOOPT, as on a kernel older than the option; false if it could not.
bool refuse_strict_checking_on_this_thread() {
  constexpr auto arg_low = [](int n) { return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * n); };
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(1)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_NETLINK, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(2)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_GET_STRICT_CHK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  // Without the thread-sync flag the filter binds this thread alone.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

TEST_F(NetlinkDump, WithoutStrictCheckingTheDefaultRouteOfAnotherTableIsPassedOver) {
  in_private_netns([] {
    ASSERT_TRUE(refuse_strict_checking_on_this_thread()) << std::strerror(errno);
    NetlinkRun run;
    auto connection = open_netlink_handle(run.runtime());
    ASSERT_TRUE(connection);
    auto strict = (*connection)->check_strictly();
    ASSERT_FALSE(strict);
    ASSERT_EQ(strict.error(), ENOPROTOOPT);
    ASSERT_TRUE((*connection)->request(link_up_request(1)).until_end());
    // A default route through lo in table 100 alone: the kernel now dumps
    // every table, and this one comes before main.
    Message in_table_100 = route_add_request({0, 0, 0, 0}, 0, 1);
    reinterpret_cast<rtmsg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(in_table_100.data())))->rtm_table = 100;
    auto added = (*connection)->request(std::move(in_table_100)).until_end();
    ASSERT_TRUE(added) << added.error().to_text();
    auto name = netlink_default_interface(run.runtime());
    ASSERT_FALSE(name) << "returned " << *name;
    EXPECT_EQ(name.error().to_text(), "No default route found");
  });
}

}  // namespace
}  // namespace tolvane::route
