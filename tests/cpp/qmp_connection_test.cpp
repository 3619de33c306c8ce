#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qmp/client_state.h"
#include "qmp/connection.h"
#include "full_backlog.h"
#include "qmp_fake_server.h"

namespace {

using namespace std::chrono_literals;
using qmp_test::FakeServer;
using qmp_test::Peer;
using tolvane::qmp::Json;
using tolvane::qmp::QmpConnection;
using tolvane::qmp::QmpError;

std::string text_of(const QmpError& error) { return error.to_json_text(); }

std::string io_text(const std::string& path, const std::string& message) {
  return QmpError(QmpError::Io{path, message}).to_json_text();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(QmpConnection, FirstCommandConnectsNegotiatesAndSendsOneLineEach) {
  std::vector<std::string> lines;
  FakeServer server([&](Peer& peer, int) {
    lines.push_back(peer.handshake());
    lines.push_back(peer.read_line());
    peer.send("{\"event\":\"A\"}\n{\"event\":\"B\",\"return\":1}\n{ \"return\" : {\"b\": 1, \"a\": \"x\"} }\r\n");
  });
  QmpConnection connection(server.path());
  const Json arguments = *tolvane::qmp::parse_json(R"({"z": [1, {"d": 2, "c": 3}], "a": null})");
  auto result = connection.execute("query-x", &arguments);
  server.wait();
  ASSERT_TRUE(result) << text_of(result.error());
  EXPECT_EQ(tolvane::qmp::to_json_text(*result), R"({"a":"x","b":1})");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"execute":"qmp_capabilities"})");
  EXPECT_EQ(lines[1], R"({"arguments":{"a":null,"z":[1,{"c":3,"d":2}]},"execute":"query-x"})");
  EXPECT_TRUE(connection.connected());
}

// Each case: what the server answers, and the result or error the command gets.
TEST(QmpConnection, AnswerLoopSkipsEventsAndOddShapes) {
  const struct {
    const char* answer;
    const char* outcome;
  } cases[] = {
      {"{\"return\":5}\n", "5"},
      {"{\"return\":null}\n", "null"},
      {"[]\n{}\n\"s\"\n{\"error\":\"text\"}\n{\"return\":\"a\\\"b\"}\n", "\"a\\\"b\""},
      {"{\"error\":\"text\",\"return\":1}\n", "1"},
      {"{\"error\":{\"class\":\"GenericError\"}}\n",
       R"({"context":{"class":"GenericError","command":"c","desc":null,"socket_path":"P"},"message":"QMP command 'c' failed"})"},
      {"{\"error\":{\"class\":5,\"desc\":\"why\"},\"return\":1}\n",
       R"({"context":{"class":null,"command":"c","desc":"why","socket_path":"P"},"message":"QMP command 'c' failed"})"},
      {"{\"return\":7}", "7"},  // the last message may end with the stream instead of a newline
      {"{\"return\":1,\"event\":\"X\"}\n{\"event\":\"Y\",\"error\":{}}\n{\"return\":2}\n", "2"},
      {"{\"return\":1,\"return\":{\"b\":[{\"y\":\"\\u0041\",\"x\":0}],\"a\":-0}}\n", R"({"a":-0.0,"b":[{"x":0,"y":"A"}]})"},
  };
  for (const auto& [answer, outcome] : cases) {
    FakeServer server([&](Peer& peer, int) {
      peer.handshake();
      peer.read_line();
      peer.send(answer);
    });
    QmpConnection connection(server.path());
    auto result = connection.execute_text("c", nullptr);
    server.wait();
    std::string expected = outcome;
    if (auto at = expected.find("\"P\""); at != std::string::npos) expected.replace(at, 3, "\"" + server.path() + "\"");
    EXPECT_EQ(result ? *result : text_of(result.error()), expected) << answer;
    EXPECT_TRUE(connection.connected());
  }
}

TEST(QmpConnection, MessagesArrivingTogetherAreReadInTurnAndTheEndOfStreamIsReported) {
  FakeServer server([&](Peer& peer, int) {
    peer.handshake();
    peer.read_line();
    peer.send("{\"return\":1}\n{\"return\":2}\n");
    peer.read_line();
    peer.close();
  });
  QmpConnection connection(server.path());
  EXPECT_EQ(*connection.execute("a", nullptr), 1);
  EXPECT_EQ(*connection.execute("b", nullptr), 2);
  server.wait();
  auto closed = connection.execute("c", nullptr);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<QmpError::SocketClosed>() || closed.error().is<QmpError::Io>()) << text_of(closed.error());
}

TEST(QmpConnection, EndOfStreamKeepsTheConnectionUntilClosed) {
  FakeServer server([&](Peer& peer, int) {
    peer.handshake();
    peer.read_line();
    peer.close();
  });
  QmpConnection connection(server.path());
  auto closed = connection.execute("a", nullptr);
  server.wait();
  ASSERT_FALSE(closed);
  EXPECT_EQ(text_of(closed.error()), QmpError(QmpError::SocketClosed{server.path()}).to_json_text());
  EXPECT_TRUE(connection.connected());
  auto again = connection.execute("b", nullptr);
  ASSERT_FALSE(again);
  if (again.error().is<QmpError::Io>()) {
    EXPECT_EQ(text_of(again.error()), io_text(server.path(), "Broken pipe (os error 32)"));
  } else {
    EXPECT_TRUE(again.error().is<QmpError::SocketClosed>()) << text_of(again.error());
  }
  connection.disconnect();
  EXPECT_FALSE(connection.connected());
}

TEST(QmpConnection, GreetingMustBeAnObjectWithQmp) {
  for (const char* first : {"{\"event\":\"X\"}", "[]", "{}"}) {
    FakeServer server([&](Peer& peer, int) { peer.send(std::string(first) + "\n"); });
    QmpConnection connection(server.path());
    auto made = connection.connect(1, 1);
    server.wait();
    ASSERT_FALSE(made);
    EXPECT_EQ(text_of(made.error()), QmpError(QmpError::InvalidGreeting{server.path(), *tolvane::qmp::parse_json(first)})
                                         .to_json_text());
    EXPECT_FALSE(connection.connected());
  }
}

TEST(QmpConnection, ConnectRetriesUntilItsDeadline) {
  {
    QmpConnection nobody("/nonexistent/qmp-test.sock");
    const auto start = std::chrono::steady_clock::now();
    auto made = nobody.connect(0, 1);
    EXPECT_LT(seconds_since(start), 0.045);  // one attempt, no 50 ms pause
    ASSERT_FALSE(made);
    EXPECT_EQ(text_of(made.error()), QmpError(QmpError::ConnectTimeout{"/nonexistent/qmp-test.sock"}).to_json_text());
  }
  {
    QmpConnection nobody("/nonexistent/qmp-test.sock");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(nobody.connect(0.01, 1).error().is<QmpError::ConnectTimeout>());
    EXPECT_GE(seconds_since(start), 0.05);  // the full retry pause, then one more attempt
  }
  {
    QmpConnection too_long(std::string(108, 'x'));
    EXPECT_TRUE(too_long.connect(0.06, 1).error().is<QmpError::ConnectTimeout>());
  }
  FakeServer late([](Peer& peer, int) { peer.handshake(); }, 1, 120ms);
  QmpConnection connection(late.path());
  EXPECT_TRUE(connection.connect(1, 1));
  late.wait();
}

// A peer busy with another client (its backlog full) makes each connect
// attempt fail once the attempt's time is up, so connect ends on time. A
// timeout under a microsecond is still one, not the zero timeval that would
// let the connect wait for ever.
TEST(QmpConnection, ConnectToAPeerThatDoesNotAcceptTimesOut) {
  char pattern[] = "/tmp/qmp-test-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string path = dir + "/busy.sock";
  for (const double timeout : {0.3, 1e-7}) {
    test_peer::FullBacklog busy(path);
    QmpConnection connection(path);
    const auto start = std::chrono::steady_clock::now();
    auto made = busy.run([&] { return connection.connect(timeout, 0.3); });
    EXPECT_GE(seconds_since(start), timeout);
    ASSERT_FALSE(made);
    EXPECT_EQ(text_of(made.error()), QmpError(QmpError::ConnectTimeout{path}).to_json_text());
    EXPECT_FALSE(connection.connected());
    ::unlink(path.c_str());
  }
  ::rmdir(dir.c_str());
}

// A zero connect timeout fails before the greeting; a zero read timeout after
// the capabilities exchange; a silent server runs into the attempt timeout.
// Each leaves the record unconnected and its socket closed.
TEST(QmpConnection, ConnectFailuresLeaveNothingOpen) {
  const struct {
    double timeout;
    double read_timeout;
    bool greet;
    const char* message;
  } cases[] = {
      {0, 1, false, "cannot set a 0 duration timeout"},
      {1, -1, true, "cannot set a 0 duration timeout"},
      {0.1, 5, false, "Resource temporarily unavailable (os error 11)"},
  };
  for (const auto& [timeout, read_timeout, greet, message] : cases) {
    std::string capabilities;
    FakeServer server([&](Peer& peer, int) {
      if (greet) capabilities = peer.handshake();
      EXPECT_TRUE(peer.sees_end_of_stream());
    });
    QmpConnection connection(server.path());
    auto made = connection.connect(timeout, read_timeout);
    server.wait();
    ASSERT_FALSE(made);
    EXPECT_EQ(text_of(made.error()), io_text(server.path(), message));
    EXPECT_EQ(capabilities, greet ? R"({"execute":"qmp_capabilities"})" : "");
    EXPECT_FALSE(connection.connected());
  }
}

// A read timeout under a microsecond is still one, too.
TEST(QmpConnection, ConnectOnAConnectedRecordKeepsEverything) {
  for (const double read_timeout : {0.1, 1e-7}) {
    FakeServer server([](Peer& peer, int) {
      peer.handshake();
      peer.read_line();
      std::this_thread::sleep_for(300ms);
      peer.send("{\"return\":1}\n");
    });
    QmpConnection connection(server.path());
    ASSERT_TRUE(connection.connect(1, read_timeout));
    EXPECT_TRUE(connection.connect(10, 5));
    auto late = connection.execute("slow", nullptr);
    ASSERT_FALSE(late) << read_timeout;  // still the first read timeout
    EXPECT_EQ(text_of(late.error()), io_text(server.path(), "Resource temporarily unavailable (os error 11)"));
  }
}

// A late answer must not be taken for the next command's: after a receive
// timeout the connection is dropped and the next command starts anew.
TEST(QmpConnection, LateAnswerIsNeverTakenForTheNextCommand) {
  std::vector<std::string> second_lines;
  bool first_closed = false;
  FakeServer server(
      [&](Peer& peer, int n) {
        peer.handshake();
        const std::string command = peer.read_line();
        if (n == 0) {
          std::this_thread::sleep_for(300ms);
          peer.send("{\"return\":\"late\"}\n");
          first_closed = peer.sees_end_of_stream();
        } else {
          second_lines.push_back(command);
          peer.send("{\"return\":\"own\"}\n");
        }
      },
      2);
  QmpConnection connection(server.path());
  ASSERT_TRUE(connection.connect(1, 0.1));
  auto first = connection.execute("first", nullptr);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is<QmpError::Io>());
  EXPECT_FALSE(connection.connected());
  auto second = connection.execute("second", nullptr);
  server.wait();
  ASSERT_TRUE(second) << text_of(second.error());
  EXPECT_EQ(*second, "own");
  EXPECT_TRUE(first_closed);
  EXPECT_EQ(second_lines, std::vector<std::string>{R"({"execute":"second"})"});
}

// The connect that a command makes after a dropped connection keeps the
// caller's read timeout rather than the built-in 30 s.
TEST(QmpConnection, ReconnectKeepsTheReadTimeoutOfTheLastConnect) {
  FakeServer server(
      [](Peer& peer, int) {
        peer.handshake();
        peer.read_line();
        std::this_thread::sleep_for(400ms);
        peer.send("{\"return\":\"late\"}\n");
      },
      2);
  QmpConnection connection(server.path());
  ASSERT_TRUE(connection.connect(1, 0.1));
  for (const char* command : {"first", "second"}) {
    auto late = connection.execute(command, nullptr);
    ASSERT_FALSE(late) << command;
    EXPECT_EQ(text_of(late.error()), io_text(server.path(), "Resource temporarily unavailable (os error 11)"));
  }
  server.wait();
}

// And its connect timeout rather than the built-in 5 s: the peer that starts
// listening late is not waited for.
TEST(QmpConnection, ReconnectKeepsTheConnectTimeoutOfTheLastConnect) {
  FakeServer late([](Peer& peer, int) {
    peer.handshake();
    peer.read_line();
    peer.send("{\"return\":1}\n");
  }, 1, 600ms);
  QmpConnection connection(late.path());
  EXPECT_TRUE(connection.connect(0.1, 1).error().is<QmpError::ConnectTimeout>());
  auto implicit = connection.execute("c", nullptr);
  ASSERT_FALSE(implicit);
  EXPECT_TRUE(implicit.error().is<QmpError::ConnectTimeout>()) << text_of(implicit.error());
  ASSERT_TRUE(connection.connect(2, 1));
  EXPECT_EQ(*connection.execute("c", nullptr), 1);
  late.wait();
}

TEST(QmpConnection, UnreadableLinesDropTheConnection) {
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"\xff\xfe\n", "stream did not contain valid UTF-8"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"{} {}\n", "trailing characters at line 1 column 4"},
  };
  for (const auto& [line, message] : cases) {
    FakeServer server([&](Peer& peer, int) {
      peer.handshake();
      peer.read_line();
      peer.send(line + "{\"return\":1}\n");
      EXPECT_TRUE(peer.sees_end_of_stream());
    });
    QmpConnection connection(server.path());
    auto result = connection.execute("c", nullptr);
    server.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
    EXPECT_FALSE(connection.connected());
  }
}

TEST(QmpConnection, OverlongLineIsRefusedAndDropsTheConnection) {
  FakeServer server([](Peer& peer, int) {
    peer.handshake();
    peer.read_line();
    const std::string chunk(1 << 20, ' ');
    for (int i = 0; i <= 64; ++i) peer.send(chunk);
    peer.send("1\n");
  });
  QmpConnection connection(server.path());
  auto result = connection.execute("c", nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()),
            QmpError(QmpError::Protocol{server.path(), "QMP message longer than 67108864 bytes without a newline"})
                .to_json_text());
  EXPECT_FALSE(connection.connected());
  server.wait();
}

// Each event used to start the read timeout afresh, so a peer that sends
// one every 10 ms kept a command waiting for as long as it went on.
TEST(QmpConnection, ReadTimeoutBoundsTheWholeWaitEventsIncluded) {
  std::atomic<bool> stop{false};
  FakeServer server([&](Peer& peer, int) {
    peer.handshake();
    peer.read_line();
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (!stop && std::chrono::steady_clock::now() < until) {
      peer.send("{\"event\":\"RESET\",\"data\":{}}\n");
      std::this_thread::sleep_for(10ms);
    }
  });
  QmpConnection connection(server.path());
  ASSERT_TRUE(connection.connect(1, 0.2));
  const auto started = std::chrono::steady_clock::now();
  auto answer = connection.execute("c", nullptr);
  const double took = seconds_since(started);
  stop = true;
  ASSERT_FALSE(answer);
  EXPECT_EQ(text_of(answer.error()), io_text(server.path(), "Resource temporarily unavailable (os error 11)"));
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 1.0);
  EXPECT_FALSE(connection.connected());
  server.wait();
}

TEST(QmpConnection, TooLargeTimeoutsAreRefusedWithoutConnecting) {
  QmpConnection connection("/nonexistent/qmp-test.sock");
  for (const auto& [timeout, read_timeout, shown] :
       {std::tuple{1e300, 1.0, "1e+300"}, std::tuple{1.0, 1e20, "1e+20"}, std::tuple{9.3e18, 1.0, "9.3e+18"}}) {
    auto made = connection.connect(timeout, read_timeout);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), std::string("timeout of ") + shown + " seconds is too large");
  }
}

TEST(QmpClientState, PanicUnderTheLockPoisonsItForGood) {
  tolvane::qmp::ClientState state("/s");
  {
    auto guard = state.lock_connection();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->socket_path(), "/s");
  }
  EXPECT_EQ(state.socket_path_unless_poisoned(), "/s");
  try {
    auto guard = state.lock_connection();
    throw std::runtime_error("core failed");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto again = state.lock_connection();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_json_text(), R"({"context":{},"message":"QMP client lock is poisoned"})");
  }
  EXPECT_EQ(state.socket_path_unless_poisoned(), "");
}

// A signal handler run inside a call that holds the lock may call the same
// client again on the same thread: it gets an error rather than a deadlock.
TEST(QmpClientState, TheHoldingThreadIsRefusedNotDeadlocked) {
  tolvane::qmp::ClientState state("/s");
  auto held = state.lock_connection();
  ASSERT_TRUE(held);
  auto again = state.lock_connection();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "QMP client is in use by a call on this thread that a signal handler interrupted");
  EXPECT_EQ(state.socket_path_unless_poisoned(), "/s");
  std::thread other([&] { EXPECT_EQ(state.socket_path_unless_poisoned(), "/s"); });
  std::this_thread::sleep_for(50ms);
  {
    auto gone = std::move(*held);
  }
  other.join();
  EXPECT_TRUE(state.lock_connection());
}

}  // namespace
