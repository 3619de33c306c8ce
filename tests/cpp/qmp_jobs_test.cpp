#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qmp/jobs.h"
#include "qmp_fake_server.h"

namespace {

using qmp_test::FakeServer;
using qmp_test::Peer;
using tolvane::qmp::Json;
using tolvane::qmp::QmpConnection;
using tolvane::qmp::QmpError;

// Answers each command with the next of `answers`, recording what it got.
class ScriptedQemu {
 public:
  explicit ScriptedQemu(std::vector<std::string> answers)
      : answers_(std::move(answers)), server_([this](Peer& peer, int) {
          peer.handshake();
          for (const std::string& answer : answers_) {
            std::string line = peer.read_line();
            if (line.empty()) return;
            commands_.push_back(std::move(line));
            peer.send(answer + "\n");
          }
          peer.sees_end_of_stream();
        }) {}

  const std::string& path() const { return server_.path(); }
  // The commands received, once the client has let go.
  const std::vector<std::string>& commands(QmpConnection& connection) {
    connection.disconnect();
    server_.wait();
    return commands_;
  }

 private:
  std::vector<std::string> answers_;
  std::vector<std::string> commands_;
  FakeServer server_;
};

std::string job(const std::string& id, const std::string& status, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","type":"snapshot-save","status":")" + status +
         R"(","current-progress":1,"total-progress":2)" + extra + "}";
}

TEST(QmpJobs, ValueReaders) {
  auto parse = [](const char* text) { return *tolvane::qmp::parse_json(text); };
  const struct {
    const char* json;
    std::optional<std::int64_t> number;
  } numbers[] = {
      {"42", 42},          {"-7", -7},          {"\"42\"", 42},       {"\"+42\"", 42},
      {"\"-42\"", -42},    {"\" 42\"", {}},     {"\"\"", {}},         {"\"-\"", {}},
      {"\"+-4\"", {}},     {"\"4x\"", {}},      {"1.5", {}},          {"1e2", {}},
      {"18446744073709551615", {}}, {"9223372036854775807", INT64_MAX}, {"\"9223372036854775808\"", {}},
      {"null", {}},        {"true", {}},        {"[1]", {}},
  };
  for (const auto& [json, number] : numbers) {
    const Json value = parse(json);
    EXPECT_EQ(tolvane::qmp::value_as_i64(&value), number) << json;
  }
  EXPECT_EQ(tolvane::qmp::value_as_i64(nullptr), std::nullopt);
  const Json object = parse(R"({"b":[1,"x"],"a":true})");
  EXPECT_EQ(tolvane::qmp::value_to_text(&object), R"({"a":true,"b":[1,"x"]})");
  const Json text = parse(R"("a\"b")");
  EXPECT_EQ(tolvane::qmp::value_to_text(&text), "a\"b");
  const Json null = nullptr;
  EXPECT_EQ(tolvane::qmp::value_to_text(&null), "null");
  EXPECT_EQ(tolvane::qmp::value_to_text(nullptr), "null");
}

TEST(QmpJobs, QueryJobsBuildsRecordsInFixedOrder) {
  ScriptedQemu qemu({
      R"({"return":[]})",
      R"({"return":[{"id":7,"current-progress":"42","total-progress":1.5,"error":null},)"
      R"({"type":"t","status":"running","current-progress":" 42","error":"bad \"x\"\n"}]})",
      R"({"return":{"a":1}})",
      R"({"return":[{"b":1,"a":2},5]})",
  });
  QmpConnection connection(qemu.path());
  EXPECT_EQ(tolvane::qmp::jobs_to_json(*tolvane::qmp::query_jobs(connection)), "[]");
  EXPECT_EQ(tolvane::qmp::jobs_to_json(*tolvane::qmp::query_jobs(connection)),
            R"([{"job_id":"7","job_type":"null","status":"null","current_progress":42,"total_progress":0,"error":"null"},)"
            R"({"job_id":"null","job_type":"t","status":"running","current_progress":0,"total_progress":0,"error":"bad \"x\"\n"}])");
  EXPECT_EQ(tolvane::qmp::query_jobs(connection).error().to_json_text(),
            R"({"context":{"result":{"a":1}},"message":"Unexpected QMP query-jobs response"})");
  EXPECT_EQ(tolvane::qmp::query_jobs(connection).error().to_json_text(),
            R"({"context":{"result":[{"a":2,"b":1},5]},"message":"Unexpected QMP query-jobs response"})");
  EXPECT_EQ(qemu.commands(connection), std::vector<std::string>(4, R"({"execute":"query-jobs"})"));
}

TEST(QmpJobs, WaitDismissesAConcludedJobAndReturnsItsRecord) {
  ScriptedQemu qemu({
      R"({"return":[)" + job("j", "running") + "]}",
      R"({"return":[)" + job("other", "concluded") + "," + job("j", "concluded") + "," + job("j", "running") + "]}",
      R"({"error":{"class":"GenericError","desc":"refused"}})",
  });
  QmpConnection connection(qemu.path());
  auto record = tolvane::qmp::wait_for_job(connection, "j", 5, 0);
  ASSERT_TRUE(record) << record.error().to_json_text();
  EXPECT_EQ(*record,
            R"({"job_id":"j","job_type":"snapshot-save","status":"concluded","current_progress":1,"total_progress":2,"error":null})");
  const auto& commands = qemu.commands(connection);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[2], R"({"arguments":{"id":"j"},"execute":"job-dismiss"})");
}

TEST(QmpJobs, WaitReportsAFailedJobWithoutDismissingIt) {
  ScriptedQemu qemu({R"({"return":[)" + job("j", "concluded", R"(,"error":"no space")") + "]}"});
  QmpConnection connection(qemu.path());
  auto failed = tolvane::qmp::wait_for_job(connection, "j", 5, 0.01);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_json_text(),
            R"({"context":{"error":"no space","job_id":"j","job_type":"snapshot-save","socket_path":")" + qemu.path() +
                R"(","status":"concluded"},"message":"QMP job failed"})");
  EXPECT_EQ(qemu.commands(connection).size(), 1u);
}

TEST(QmpJobs, WaitTimesOutWithTheLastStatusSeen) {
  std::vector<std::string> answers{R"({"return":[)" + job("j", "running") + "]}"};
  answers.resize(200, R"({"return":[]})");
  ScriptedQemu qemu(answers);
  QmpConnection connection(qemu.path());
  auto timed_out = tolvane::qmp::wait_for_job(connection, "j", 0.1, 0.01);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().to_json_text(),
            R"({"context":{"job_id":"j","last_status":"running","socket_path":")" + qemu.path() +
                R"("},"message":"Timed out waiting for QMP job"})");
}

// The pause between polls ends at the deadline: a poll interval longer than
// the timeout used to hold the client's lock for the whole interval.
TEST(QmpJobs, APauseNeverOutlastsTheDeadline) {
  ScriptedQemu qemu({R"({"return":[)" + job("j", "running") + "]}"});
  QmpConnection connection(qemu.path());
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = tolvane::qmp::wait_for_job(connection, "j", 0.2, 10);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is<QmpError::JobTimeout>()) << timed_out.error().to_json_text();
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(qemu.commands(connection).size(), 1u);
}

TEST(QmpJobs, WaitWithoutTimeQueriesNothing) {
  QmpConnection connection("/nonexistent/qmp-test.sock");
  for (const double timeout : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    auto timed_out = tolvane::qmp::wait_for_job(connection, "j", timeout, 0);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().to_json_text(),
              R"({"context":{"job_id":"j","last_status":null,"socket_path":"/nonexistent/qmp-test.sock"},)"
              R"("message":"Timed out waiting for QMP job"})");
  }
  for (const auto& [timeout, poll] : {std::pair{1e300, 0.0}, std::pair{9.3e18, 0.0}, std::pair{1.0, 1e20}}) {
    EXPECT_TRUE(tolvane::qmp::wait_for_job(connection, "j", timeout, poll).error().is<QmpError::Io>());
  }
  EXPECT_FALSE(connection.connected());
}

}  // namespace
