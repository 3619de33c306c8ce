// TAP creation against a stand-in for /dev/net/tun: the requests made, the
// busy retry with its pauses and warnings, and every failure text.
#include "tap/create_tap.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "capturing_sink.h"
#include "common/log.h"

namespace tolvane::tap {
namespace {

struct Call {
  unsigned long request;
  unsigned long arg;
  std::array<unsigned char, 40> ifreq{};  // the record TUNSETIFF was given
};

class FakeTun final : public TunSystem {
 public:
  int open_errno = 0;
  // Per request, the errnos of its successive calls; 0 (success) once used up.
  std::map<unsigned long, std::deque<int>> answers;
  std::vector<Call> calls;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<int> opened;

  int open_tun() override {
    if (open_errno) return -open_errno;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    opened.push_back(fd);
    return fd;
  }

  int ioctl(int, unsigned long request, unsigned long arg) override {
    Call call{request, arg};
    if (request == TUNSETIFF) std::memcpy(call.ifreq.data(), reinterpret_cast<const void*>(arg), 40);
    calls.push_back(call);
    auto& queue = answers[request];
    if (queue.empty()) return 0;
    const int err = queue.front();
    queue.pop_front();
    return err;
  }

  void sleep(std::chrono::milliseconds duration) override { sleeps.push_back(duration); }

  bool all_closed() const {
    for (int fd : opened) {
      if (::fcntl(fd, F_GETFD) != -1) return false;
    }
    return true;
  }
};

std::string text_of(const std::expected<void, NetError>& result) { return result ? "ok" : result.error().to_text(); }

TEST(CreateTap, RequestsInOrder) {
  FakeTun tun;
  log::CapturingSink& sink = log::capturing_sink();
  ASSERT_TRUE(create_tap_device("tap0", 1000, tun));
  ASSERT_EQ(tun.calls.size(), 3u);
  EXPECT_EQ(tun.calls[0].request, 0x400454CAu);
  EXPECT_EQ(tun.calls[1].request, 0x400454CCu);
  EXPECT_EQ(tun.calls[1].arg, 1000u);
  EXPECT_EQ(tun.calls[2].request, 0x400454CBu);
  EXPECT_EQ(tun.calls[2].arg, 1u);

  std::array<unsigned char, 40> expected{};
  std::memcpy(expected.data(), "tap0", 4);
  const std::uint16_t flags = 0x1002;
  std::memcpy(expected.data() + 16, &flags, 2);
  EXPECT_EQ(tun.calls[0].ifreq, expected);
  EXPECT_TRUE(tun.sleeps.empty());
  EXPECT_TRUE(tun.all_closed());
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].level, log::Level::debug);
  EXPECT_EQ(sink.records[0].target, "tolvane_core::tap");
  EXPECT_EQ(sink.records[0].message, "TAP tap0 created (owner UID 1000)");
}

TEST(CreateTap, OwnerIsPassedAsAValueZeroExtended) {
  FakeTun tun;
  ASSERT_TRUE(create_tap_device("t", 4294967295u, tun));
  EXPECT_EQ(tun.calls[1].arg, 4294967295ul);
}

TEST(CreateTap, NameLengthIsCheckedAfterTheOpen) {
  FakeTun tun;
  EXPECT_EQ(text_of(create_tap_device("abcdefghijklmnop", 0, tun)), "TAP name too long: abcdefghijklmnop (max 15)");
  EXPECT_TRUE(tun.calls.empty());
  EXPECT_TRUE(tun.all_closed());
  // Bytes count, not characters: eight two-byte letters are 16 bytes.
  EXPECT_EQ(text_of(create_tap_device("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 0, tun)),
            "TAP name too long: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 (max 15)");

  FakeTun exact;
  ASSERT_TRUE(create_tap_device("abcdefghijklmno", 0, exact));
  EXPECT_EQ(std::memcmp(exact.calls[0].ifreq.data(), "abcdefghijklmno\0", 16), 0);

  FakeTun missing;
  missing.open_errno = ENOENT;
  EXPECT_EQ(text_of(create_tap_device("abcdefghijklmnop", 0, missing)), "No such file or directory (os error 2)");
}

TEST(CreateTap, EmptyNameReachesTheKernelAsZeros) {
  FakeTun tun;
  ASSERT_TRUE(create_tap_device("", 0, tun));
  std::array<unsigned char, 16> zeros{};
  EXPECT_EQ(std::memcmp(tun.calls[0].ifreq.data(), zeros.data(), 16), 0);
}

TEST(CreateTap, NameWithNulIsRefused) {
  FakeTun tun;
  using namespace std::string_view_literals;
  EXPECT_EQ(text_of(create_tap_device("tap\0x"sv, 0, tun)), "TAP name contains a NUL byte");
  // Too long as well: the text carries no name, so no raw NUL byte.
  EXPECT_EQ(text_of(create_tap_device("abcdefghijklmno\0x"sv, 0, tun)), "TAP name contains a NUL byte");
  EXPECT_TRUE(tun.calls.empty());
  EXPECT_TRUE(tun.all_closed());
}

TEST(CreateTap, FailureTexts) {
  const struct {
    unsigned long request;
    int errno_value;
    NetError::Kind kind;
    std::string text;
  } cases[] = {
      {TUNSETIFF, EPERM, NetError::Kind::PermissionDenied, "Operation not permitted"},
      {TUNSETIFF, EBUSY, NetError::Kind::Busy, "Device or resource busy"},
      {TUNSETIFF, EEXIST, NetError::Kind::Exists, "File exists"},
      {TUNSETIFF, ENXIO, NetError::Kind::NoSuchDevice, "RTNETLINK answers: No such device"},
      {TUNSETIFF, ENODEV, NetError::Kind::NoSuchDevice, "RTNETLINK answers: No such device"},
      {TUNSETIFF, EINVAL, NetError::Kind::Message, "tap0: errno 22"},
      {TUNSETOWNER, EINVAL, NetError::Kind::Message, "TUNSETOWNER tap0: errno 22"},
      {TUNSETOWNER, EBUSY, NetError::Kind::Busy, "Device or resource busy"},
      {TUNSETOWNER, EPERM, NetError::Kind::PermissionDenied, "Operation not permitted"},
      {TUNSETPERSIST, EPERM, NetError::Kind::Message, "TUNSETPERSIST tap0: Operation not permitted"},
      {TUNSETPERSIST, ENXIO, NetError::Kind::Message, "TUNSETPERSIST tap0: RTNETLINK answers: No such device"},
      {TUNSETPERSIST, ENODEV, NetError::Kind::Message, "TUNSETPERSIST tap0: RTNETLINK answers: No such device"},
      {TUNSETPERSIST, EEXIST, NetError::Kind::Message, "TUNSETPERSIST tap0: File exists"},
      {TUNSETPERSIST, EIO, NetError::Kind::Message, "TUNSETPERSIST tap0: errno 5"},
  };
  for (const auto& c : cases) {
    FakeTun tun;
    tun.answers[c.request] = {c.errno_value};
    const auto result = create_tap_device("tap0", 0, tun);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind(), c.kind) << c.text;
    EXPECT_EQ(result.error().to_text(), c.text);
    // Only a busy TUNSETPERSIST is retried.
    EXPECT_EQ(tun.opened.size(), 1u) << c.text;
    EXPECT_TRUE(tun.sleeps.empty()) << c.text;
    EXPECT_TRUE(tun.all_closed()) << c.text;
  }
}

std::vector<std::string> warnings(const log::CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records) {
    if (r.level == log::Level::warn && r.target == "tolvane_core::tap") out.push_back(r.message);
  }
  return out;
}

TEST(CreateTap, BusyPersistRetriedThenSucceeds) {
  using std::chrono::milliseconds;
  FakeTun tun;
  log::CapturingSink& sink = log::capturing_sink();
  tun.answers[TUNSETPERSIST] = {EBUSY, EBUSY, EBUSY};
  ASSERT_TRUE(create_tap_device("tap0", 7, tun));
  EXPECT_EQ(tun.sleeps, (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400)}));
  EXPECT_EQ(tun.opened.size(), 4u);  // each attempt opens the control device afresh
  EXPECT_EQ(tun.calls.size(), 12u);
  EXPECT_TRUE(tun.all_closed());
  EXPECT_EQ(warnings(sink), (std::vector<std::string>{
                                 "TAP tap0 busy during creation (attempt 1/4), retrying...",
                                 "TAP tap0 busy during creation (attempt 2/4), retrying...",
                                 "TAP tap0 busy during creation (attempt 3/4), retrying...",
                             }));
  EXPECT_EQ(sink.records.back().message, "TAP tap0 created (owner UID 7)");
}

TEST(CreateTap, BusyPersistFourTimesFails) {
  FakeTun tun;
  log::CapturingSink& sink = log::capturing_sink();
  tun.answers[TUNSETPERSIST] = {EBUSY, EBUSY, EBUSY, EBUSY};
  EXPECT_EQ(text_of(create_tap_device("tap0", 0, tun)), "TUNSETPERSIST tap0: Device or resource busy");
  EXPECT_EQ(tun.sleeps.size(), 3u);
  EXPECT_EQ(tun.opened.size(), 4u);
  EXPECT_TRUE(tun.all_closed());
  EXPECT_EQ(warnings(sink).size(), 3u);
  EXPECT_EQ(sink.records.size(), 3u);  // no success record
}

TEST(CreateTap, RetryStopsAtAnotherFailure) {
  FakeTun tun;
  tun.answers[TUNSETPERSIST] = {EBUSY};
  tun.answers[TUNSETIFF] = {0, EPERM};
  EXPECT_EQ(text_of(create_tap_device("tap0", 0, tun)), "Operation not permitted");
  EXPECT_EQ(tun.sleeps.size(), 1u);
  EXPECT_EQ(tun.opened.size(), 2u);
}

TEST(CreateTap, HostSleepLastsTheWholePause) {
  const auto start = std::chrono::steady_clock::now();
  host_tun_system().sleep(std::chrono::milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace tolvane::tap
