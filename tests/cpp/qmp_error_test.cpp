#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qmp/error.h"
#include "qmp/json.h"
#include "qmp/time.h"

namespace {

using tolvane::qmp::Duration;
using tolvane::qmp::Json;
using tolvane::qmp::QmpError;
using tolvane::qmp::seconds_to_duration;

TEST(QmpError, JsonTextHasSortedContextThenMessage) {
  const struct {
    QmpError error;
    std::string text;
  } cases[] = {
      {QmpError::Internal{"QMP client lock is poisoned"}, R"({"context":{},"message":"QMP client lock is poisoned"})"},
      {QmpError::CommandFailed{"/s", "a\"b\\c", std::nullopt, std::nullopt},
       R"({"context":{"class":null,"command":"a\"b\\c","desc":null,"socket_path":"/s"},"message":"QMP command 'a\"b\\c' failed"})"},
      {QmpError::InvalidGreeting{"/s", *tolvane::qmp::parse_json(R"({"z":1, "QMP": {"b":[], "a":2}})")},
       R"({"context":{"greeting":{"QMP":{"a":2,"b":[]},"z":1},"socket_path":"/s"},"message":"Invalid QMP greeting"})"},
      {QmpError::UnexpectedJobsResponse{Json::array({Json{{"y", 1}, {"x", 2}}, 5})},
       R"({"context":{"result":[{"x":2,"y":1},5]},"message":"Unexpected QMP query-jobs response"})"},
      {QmpError::JobFailed{"/s", "j", "snapshot-save", "concluded", "boom"},
       R"({"context":{"error":"boom","job_id":"j","job_type":"snapshot-save","socket_path":"/s","status":"concluded"},"message":"QMP job failed"})"},
      {QmpError::JobTimeout{"/s", "j", std::nullopt},
       R"({"context":{"job_id":"j","last_status":null,"socket_path":"/s"},"message":"Timed out waiting for QMP job"})"},
      {QmpError::Protocol{"/s", "expected value at line 1 column 1"},
       R"({"context":{"socket_path":"/s"},"message":"expected value at line 1 column 1"})"},
      {QmpError::Io{"/s\n", "Broken pipe (os error 32)"},
       R"j({"context":{"socket_path":"/s\n"},"message":"Broken pipe (os error 32)"})j"},
      {QmpError::ConnectTimeout{"/s"}, R"({"context":{"socket_path":"/s"},"message":"Timed out waiting for QMP socket"})"},
      {QmpError::NotConnected{"/s"}, R"({"context":{"socket_path":"/s"},"message":"QMP client is not connected"})"},
      {QmpError::SocketClosed{"/s"}, R"({"context":{"socket_path":"/s"},"message":"QMP socket closed unexpectedly"})"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_json_text(), text);
  EXPECT_EQ(QmpError(QmpError::CommandFailed{"/s", "a\"b", "C", "d"}).message(), "QMP command 'a\"b' failed");
}

TEST(QmpTime, SecondsBecomeDurationsRoundedToEvenNanoseconds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double zero : {-0.0, 0.0, nan, inf, -inf, -1.5, 1e-10, 4e-10}) {
    EXPECT_EQ(seconds_to_duration(zero), Duration{}) << zero;
  }
  EXPECT_EQ(seconds_to_duration(1.5), (Duration{1, 500'000'000}));
  EXPECT_EQ(seconds_to_duration(6e-10), (Duration{0, 1}));
  // 1/1024 s is 976562.5 ns: the tie goes to the even count; 3/1024 s is 2929687.5 ns.
  EXPECT_EQ(seconds_to_duration(1.0 / 1024), (Duration{0, 976'562}));
  EXPECT_EQ(seconds_to_duration(3.0 / 1024), (Duration{0, 2'929'688}));
  EXPECT_EQ(seconds_to_duration(4503599627370496.0), (Duration{4503599627370496u, 0}));
  EXPECT_EQ(seconds_to_duration(18446744073709549568.0), (Duration{18446744073709549568u, 0}));
  EXPECT_FALSE(seconds_to_duration(18446744073709551616.0));
  EXPECT_FALSE(seconds_to_duration(1e300));
}

TEST(QmpTime, DeadlinesPastTheClockRangeAreRefused) {
  const auto now = tolvane::qmp::Instant::now();
  EXPECT_TRUE(now.checked_add(Duration{1'000'000'000, 999'999'999}));
  EXPECT_FALSE(now.checked_add(Duration{std::uint64_t{1} << 63, 0}));
  EXPECT_FALSE(now.checked_add(Duration{static_cast<std::uint64_t>(INT64_MAX) - now.secs, 999'999'999 - now.nanos + 1}));
  auto refused = tolvane::qmp::deadline_after("/s", Duration{std::uint64_t{1} << 63, 0}, 9.3e18);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_json_text(),
            R"({"context":{"socket_path":"/s"},"message":"timeout of 9.3e+18 seconds is too large"})");
}

}  // namespace
