#include <gtest/gtest.h>

#include "qmp/error.h"
#include "qmp/json.h"
#include "qmp/time.h"

namespace {

using tolvane::qmp::Duration;
using tolvane::qmp::Json;
using tolvane::qmp::QmpError;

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

TEST(QmpTime, DeadlinesPastTheClockRangeAreTheClientsError) {
  auto refused = tolvane::qmp::timeout_deadline("/s", Duration{std::uint64_t{1} << 63, 0}, 9.3e18);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_json_text(),
            R"({"context":{"socket_path":"/s"},"message":"timeout of 9.3e+18 seconds is too large"})");
  EXPECT_TRUE(tolvane::qmp::timeout_deadline("/s", Duration{1, 0}, 1.0));
}

}  // namespace
