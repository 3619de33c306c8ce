#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/io.h"
#include "common/panic.h"
#include "common/utf8.h"
#include "firecracker/http.h"
#include "firecracker/wait.h"
#include "full_backlog.h"

namespace tolvane::firecracker {
namespace {

using namespace std::chrono_literals;

// A fresh folder per test, so parallel runs never share a socket path.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fc-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// What the fake server does on each connection, after it has read the whole
// request: send each chunk with its own send call, then, when
// `hold_until_client_closes`, wait for the client to close and only then try
// `after_client_close`; then close.
struct Script {
  std::vector<std::string> chunks;
  bool hold_until_client_closes = false;
  std::string after_client_close;
};

// A Unix socket server whose every byte the test decides; it records what
// each client sent.
class FakeServer {
 public:
  FakeServer(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    int pipe_fds[2];
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("fake server setup failed");
    }
    stop_read_.reset(pipe_fds[0]);
    stop_write_.reset(pipe_fds[1]);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    (void)!::write(stop_write_.get(), "x", 1);
    thread_.join();
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (true) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      ++connections_;
      answer(client.get());
    }
  }

  void answer(int fd) {
    std::string request = read_request(fd);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    for (const auto& chunk : script_.chunks) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (!script_.hold_until_client_closes) return;
    char scratch[256];
    while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
    }
    ::send(fd, script_.after_client_close.data(), script_.after_client_close.size(), MSG_NOSIGNAL);
  }

  // Up to the end of the headers, then as many body bytes as they declare.
  static std::string read_request(int fd) {
    std::string request;
    char chunk[4096];
    std::size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request.size() < wanted) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      request.append(chunk, static_cast<std::size_t>(got));
      const std::size_t end = request.find("\r\n\r\n");
      const std::size_t field = request.find("Content-Length: ");
      if (wanted == std::string::npos && end != std::string::npos && field < end) {
        wanted = end + 4 + std::stoul(request.substr(field + 16));
      }
    }
    return request;
  }

  std::string path_;
  Script script_;
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// One exchange against a server that runs `script`.
struct Exchange {
  std::expected<ApiResponse, FirecrackerError> result;
  std::string request;
};

Exchange run(Script script, std::string_view method = "GET", std::string_view path = "/",
             std::optional<std::string_view> body = std::nullopt, double timeout = 2.0) {
  TempDir dir;
  const std::string socket = dir.file("api.sock");
  FakeServer server(socket, std::move(script));
  Exchange done{unix_http_request(socket, method, path, body, timeout), {}};
  auto requests = server.requests();
  if (!requests.empty()) done.request = requests.front();
  return done;
}

Script in_chunks(std::vector<std::string> chunks) { return Script{std::move(chunks), false, {}}; }
Script answer(std::string bytes) { return in_chunks({std::move(bytes)}); }
// Sends `first`, then holds the connection open until the client closes it.
Script held(std::string first, std::string later = {}) {
  return Script{first.empty() ? std::vector<std::string>{} : std::vector{std::move(first)}, true, std::move(later)};
}

std::string error_text(const Exchange& e) { return e.result ? "<no error>" : e.result.error().text(); }

std::string request_bytes(std::string_view method, std::string_view path, std::string_view length,
                          std::string_view body) {
  return std::string(method) + " " + std::string(path) +
         " HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::string(length) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(FirecrackerRequest, SendsTheFixedHeadersAndTheBody) {
  struct Case {
    std::optional<std::string_view> body;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, request_bytes("PUT", "/machine-config", "0", "")},
      {"", request_bytes("PUT", "/machine-config", "0", "")},
      {"{}", request_bytes("PUT", "/machine-config", "2", "{}")},
      {"{\"name\":\"\xC3\xA9\"}", request_bytes("PUT", "/machine-config", "13", "{\"name\":\"\xC3\xA9\"}")},
  };
  for (const auto& c : cases) {
    const auto e = run(answer("HTTP/1.1 204 No Content\r\n\r\n"), "PUT", "/machine-config", c.body);
    ASSERT_TRUE(e.result) << error_text(e);
    EXPECT_EQ(e.request, c.expected);
  }
}

// Every token character in a method, and a space or non-ASCII in a path.
TEST(FirecrackerRequest, MethodAndPathGoOutUnchanged) {
  const struct {
    std::string_view method;
    std::string_view path;
  } cases[] = {{"PATCH", "/vm?x=a%20b"}, {"Az09!#$%&'*+-.^_`|~", "/a b/\xC3\xA9"}};
  for (const auto& [method, path] : cases) {
    const auto e = run(answer("HTTP/1.1 200 OK\r\n\r\n"), method, path);
    ASSERT_TRUE(e.result) << error_text(e);
    EXPECT_TRUE(e.request.starts_with(fmt::format("{} {} HTTP/1.1\r\n", method, path))) << e.request;
  }
}

TEST(FirecrackerRequest, StatusLines) {
  struct Case {
    std::string status_line;
    std::optional<std::uint16_t> status;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, ""},
      {"HTTP/1.1 +200 OK", 200, ""},
      {"HTTP/1.1 0200 OK", 200, ""},
      {"FOO 404", 404, ""},
      {"  HTTP/1.1 \t 201   Created  ", 201, ""},
      {"HTTP/1.1\xC2\xA0" "202 Accepted", 202, ""},  // NO-BREAK SPACE is white space
      {"HTTP/1.1 0", 0, ""},
      {"HTTP/1.1 65535", 65535, ""},
      {"HTTP/1.1 65536", std::nullopt, "invalid HTTP status: number too large to fit in target type"},
      {"HTTP/1.1 70000", std::nullopt, "invalid HTTP status: number too large to fit in target type"},
      {"HTTP/1.1 2x0", std::nullopt, "invalid HTTP status: invalid digit found in string"},
      {"HTTP/1.1 -200", std::nullopt, "invalid HTTP status: invalid digit found in string"},
      {"HTTP/1.1 +", std::nullopt, "invalid HTTP status: invalid digit found in string"},
      {"HTTP/1.1 ++200", std::nullopt, "invalid HTTP status: invalid digit found in string"},
      {"HTTP/1.1", std::nullopt, "missing HTTP status code"},
      {"   ", std::nullopt, "missing HTTP status code"},
      {"", std::nullopt, "missing HTTP status"},
  };
  for (const auto& c : cases) {
    const auto e = run(answer(c.status_line + "\r\n\r\n"));
    if (c.status) {
      ASSERT_TRUE(e.result) << c.status_line << ": " << error_text(e);
      EXPECT_EQ(e.result->status, *c.status) << c.status_line;
    } else {
      EXPECT_EQ(error_text(e), c.error) << c.status_line;
      EXPECT_EQ(e.result.error().kind(), FirecrackerError::Kind::protocol);
    }
  }
}

TEST(FirecrackerRequest, EmptyStatusLineBeforeOtherHeadersIsMissingCode) {
  const auto e = run(answer("\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(error_text(e), "missing HTTP status code");
}

TEST(FindContentLength, HeaderTable) {
  struct Case {
    std::string headers;  // the lines after the status line
    std::optional<std::uint64_t> length;
    std::string error;
  };
  const Case cases[] = {
      {"Content-Length: 7", 7, ""},
      {"content-length:  7 ", 7, ""},
      {"CONTENT-LENGTH:7", 7, ""},
      {"Content-Length: +007", 7, ""},
      {"Content-Length:\t18446744073709551615\xE3\x80\x80", std::numeric_limits<std::uint64_t>::max(), ""},
      {"Content-Length : 7", std::nullopt, ""},
      {" Content-Length: 7", std::nullopt, ""},
      {"Content-Type: text/plain", std::nullopt, ""},
      {"no colon here", std::nullopt, ""},
      {"Content-Length: abc", std::nullopt, "invalid Content-Length: invalid digit found in string"},
      {"Content-Length: 1 2", std::nullopt, "invalid Content-Length: invalid digit found in string"},
      {"Content-Length: -1", std::nullopt, "invalid Content-Length: invalid digit found in string"},
      {"Content-Length: +", std::nullopt, "invalid Content-Length: invalid digit found in string"},
      {"Content-Length:", std::nullopt, "invalid Content-Length: cannot parse integer from empty string"},
      {"Content-Length:   ", std::nullopt, "invalid Content-Length: cannot parse integer from empty string"},
      {"Content-Length: 18446744073709551616", std::nullopt,
       "invalid Content-Length: number too large to fit in target type"},
      // The first one decides, valid or not.
      {"Content-Length: 3\r\nContent-Length: 9", 3, ""},
      {"Content-Length: x\r\nContent-Length: 9", std::nullopt, "invalid Content-Length: invalid digit found in string"},
      // A name that is not valid UTF-8 does not match once decoded.
      {utf8_lossy("Content-Lengt\xFF: 9"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto found = find_content_length("HTTP/1.1 200 OK\r\n" + c.headers);
    if (!c.error.empty()) {
      ASSERT_FALSE(found) << c.headers;
      EXPECT_EQ(found.error().text(), c.error) << c.headers;
    } else {
      ASSERT_TRUE(found) << c.headers << ": " << found.error().text();
      EXPECT_EQ(*found, c.length) << c.headers;
    }
  }
  // The status line itself is never a header.
  EXPECT_EQ(*find_content_length("Content-Length: 5"), std::nullopt);
}

TEST(FirecrackerRequest, BodyFollowsTheDeclaredLength) {
  struct Case {
    Script script;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello world"), "hello"},
      {answer("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"), "hello world"},
      {in_chunks({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", "456", "789"}), "0123456789"},
      {answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), std::nullopt},
      {answer("HTTP/1.1 204 No Content\r\n\r\n"), std::nullopt},
      // A 204's declared body is read, then dropped.
      {answer("HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc"), std::nullopt},
      {answer("HTTP/1.1 400 Bad Request\r\nContent-Length: 21\r\n\r\n{\"fault_message\":\"x\"}"),
       "{\"fault_message\":\"x\"}"},
      // No length: only what came with the headers, no transfer coding.
      {answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
       "3\r\nabc\r\n0\r\n\r\n"},
      {held("HTTP/1.1 200 OK\r\n\r\n", "late"), std::nullopt},
      {answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab\xFF\xC3"), "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto e = run(c.script);
    ASSERT_TRUE(e.result) << c.script.chunks.front() << ": " << error_text(e);
    EXPECT_EQ(e.result->body, c.body) << c.script.chunks.front();
  }
}

TEST(FirecrackerRequest, EarlyCloseAndOversizedAnswers) {
  struct Case {
    Script script;
    std::string error;
  };
  const std::string big_header = "X-Filler: " + std::string(70000, 'a');
  const Case cases[] = {
      {in_chunks({}), "malformed HTTP response"},
      {answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"), "malformed HTTP response"},
      {in_chunks({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", "456"}), "failed to fill whole buffer"},
      {answer("HTTP/1.1 200 OK\r\n" + big_header), "HTTP response headers are too large"},
      {answer("HTTP/1.1 200 OK\r\n" + big_header + "\r\n\r\n"), "HTTP response headers are too large"},
      // Declared bodies above 64 MiB are refused before any body byte is read.
      {held("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n"),
       "HTTP response Content-Length 67108865 exceeds the limit of 67108864 bytes"},
      {held("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n"),
       "HTTP response Content-Length 18446744073709551615 exceeds the limit of 67108864 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(run(c.script)), c.error);
}

TEST(FirecrackerRequest, HeaderLimitCountsWholeReceives) {
  // Exactly 65536 bytes ending in the terminator are read; one more byte
  // before the terminator goes past the limit however the receives fall.
  const auto headers_of = [](std::size_t total) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Filler: ";
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  const auto fits = run(held(headers_of(MAX_HEADER_BYTES)));
  ASSERT_TRUE(fits.result) << error_text(fits);
  EXPECT_EQ(fits.result->status, 200);
  EXPECT_EQ(error_text(run(held(headers_of(MAX_HEADER_BYTES + 1)))), "HTTP response headers are too large");
}

TEST(FirecrackerRequest, DeclaredLengthAtTheBoundIsRead) {
  const std::string body(MAX_RESPONSE_BODY_BYTES, 'b');
  const auto e = run(answer("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n" + body));
  ASSERT_TRUE(e.result) << error_text(e);
  EXPECT_EQ(e.result->body, body);
}

TEST(FirecrackerRequest, InvalidUtf8InHeadersAndBody) {
  // \xFF in the header name keeps it from matching, so the body is what came along.
  const auto e = run(answer("HTTP/1.1 200 \xFFOK\r\nContent-Lengt\xFF: 1\r\n\r\nA\xE0\x80" "B"));
  ASSERT_TRUE(e.result) << error_text(e);
  EXPECT_EQ(e.result->body, "A\xEF\xBF\xBD\xEF\xBF\xBD" "B");
}

TEST(FirecrackerRequest, SilentServerTimesOutEachReceive) {
  // A zero, negative or NaN timeout acts as 1 ms per receive.
  for (const double timeout : {0.05, 0.0, -3.0, std::nan("")}) {
    const auto started = std::chrono::steady_clock::now();
    const auto e = run(held(""), "GET", "/", std::nullopt, timeout);
    EXPECT_EQ(error_text(e), "Resource temporarily unavailable (os error 11)") << timeout;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << timeout;
  }
}

TEST(FirecrackerRequest, AddressErrors) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.file("missing.sock"), "No such file or directory (os error 2)"},
      {"", "Invalid argument (os error 22)"},
      {std::string("/tmp/a\0b", 8), "paths must not contain interior null bytes"},
      {"/" + std::string(107, 'p'), "path must be shorter than SUN_LEN"},
      {"/" + std::string(106, 'p'), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto result = unix_http_request(c.path, "GET", "/", std::nullopt, 1.0);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().text(), c.error) << c.path.size();
    EXPECT_EQ(result.error().kind(), FirecrackerError::Kind::io);
  }
}

// A stream socket bound to `path`, not yet listening.
UniqueFd bound_socket(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

TEST(FirecrackerRequest, NothingListening) {
  TempDir dir;
  const std::string path = dir.file("stale.sock");
  ASSERT_TRUE(bound_socket(path));
  const auto result = unix_http_request(path, "GET", "/", std::nullopt, 1.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Connection refused (os error 111)");
}

TEST(FirecrackerRequest, PeerThatDoesNotAcceptCostsTheTimeout) {
  TempDir dir;
  const std::string path = dir.file("busy.sock");
  test_peer::FullBacklog busy(path);
  const auto started = std::chrono::steady_clock::now();
  const auto result = busy.run([&] { return unix_http_request(path, "GET", "/", std::nullopt, 0.3); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Resource temporarily unavailable (os error 11)");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

// A line break in the method or path would end the request line early and
// let the rest pass for a request of its own; other white space and control
// bytes make a line that servers read each their own way. Nothing reaches
// the server.
TEST(FirecrackerRequest, MethodsThatAreNoTokenAndPathsWithControlBytesAreRefused) {
  const std::string method_rule = "it must be one word of letters, digits and !#$%&'*+-.^_`|~";
  const std::string path_rule = "it must not contain control characters (bytes below 0x20, or 0x7F)";
  struct Case {
    std::string method;
    std::string path;
    std::string shown;  // the refused argument as the error shows it
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nDELETE", "/vm", R"(method "GET / HTTP/1.1\r\nHost: x\r\n\r\nDELETE")"},
      {"GET\r\nX", "/", R"(method "GET\r\nX")"},
      {"GET\n", "/", R"(method "GET\n")"},
      {"GET\r", "/", R"(method "GET\r")"},
      {std::string("GET\0", 4), "/", R"(method "GET\x00")"},
      {"G T", "/", R"(method "G T")"},
      {"", "/", R"(method "")"},
      {"GET\t", "/", R"(method "GET\t")"},
      {"GET\x0b", "/", R"(method "GET\x0b")"},
      {"GET\x7f", "/", R"(method "GET\x7f")"},
      {"GET\xC2\x85", "/", R"(method "GET\x85")"},
      {"GET\xE2\x80\xA8", "/", R"(method "GET\u2028")"},
      {"GET\xC3\xA9", "/", "method \"GET\xC3\xA9\""},
      {"GE(T", "/", R"(method "GE(T")"},
      {"GET:", "/", R"(method "GET:")"},
      {"GET", "/ HTTP/1.1\r\nHost: x\r\n\r\nPUT /vm", R"(path "/ HTTP/1.1\r\nHost: x\r\n\r\nPUT /vm")"},
      {"GET", "/a\nb", R"(path "/a\nb")"},
      {"GET", "/a\rb", R"(path "/a\rb")"},
      {"GET", std::string("/a\0b", 4), R"(path "/a\x00b")"},
      {"GET", "/a\tb", R"(path "/a\tb")"},
      {"GET", "/a\x1b", R"(path "/a\x1b")"},
      {"GET", "/a\x7f", R"(path "/a\x7f")"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeServer server(dir.file("api.sock"), answer("HTTP/1.1 200 OK\r\n\r\n"));
    const auto result = unix_http_request(dir.file("api.sock"), c.method, c.path, std::nullopt, 1.0);
    ASSERT_FALSE(result) << c.shown;
    const std::string& rule = c.shown.starts_with("method") ? method_rule : path_rule;
    EXPECT_EQ(result.error().text(), "invalid HTTP " + c.shown + ": " + rule);
    EXPECT_EQ(result.error().kind(), FirecrackerError::Kind::io);
    EXPECT_EQ(server.connections(), 0) << c.shown;
  }
}

// The number of descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(FirecrackerRequest, ClosesItsSocketOnEveryPath) {
  const Script scripts[] = {
      answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
      answer("HTTP/1.1 70000\r\n\r\n"),
      answer("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n1"),
      in_chunks({}),
  };
  for (const auto& script : scripts) {
    TempDir dir;
    const std::size_t before = open_descriptors();
    {
      FakeServer server(dir.file("api.sock"), script);
      (void)unix_http_request(dir.file("api.sock"), "GET", "/", std::nullopt, 2.0);
      (void)unix_http_request(dir.file("missing.sock"), "GET", "/", std::nullopt, 2.0);
    }
    // The server's own descriptors are gone too once it has stopped.
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ApiTimeout, FloorAndRounding) {
  struct Case {
    double seconds;
    std::uint64_t secs;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {0.0, 0, 1'000'000},
      {-1.0, 0, 1'000'000},
      {std::nan(""), 0, 1'000'000},
      {-std::numeric_limits<double>::infinity(), 0, 1'000'000},
      {0.0005, 0, 1'000'000},
      {0.0010000000000000002, 0, 1'000'000},  // above the floor, rounded to the nanosecond
      {1.5, 1, 500'000'000},
      {18446744073709549568.0, 18446744073709549568ULL, 0},
  };
  for (const auto& c : cases) {
    const Duration d = api_timeout(c.seconds);
    EXPECT_EQ(d.secs, c.secs) << c.seconds;
    EXPECT_EQ(d.nanos, c.nanos) << c.seconds;
  }
}

TEST(ApiTimeout, TooLargePanics) {
  for (const double seconds : {18446744073709551616.0, std::numeric_limits<double>::infinity()}) {
    try {
      api_timeout(seconds);
      ADD_FAILURE() << seconds;
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "cannot convert float seconds to Duration: value is either too big or NaN");
    }
  }
}

TEST(WaitForSocket, TimesOutWithoutASocket) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  const auto result = wait_for_socket(dir.file("never.sock"), 0.1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "wait_for_socket timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
}

// The probe's connect waits no longer than the wait has left, and a probe
// that cannot connect is a failed one: the wait ends on time.
TEST(WaitForSocket, PeerThatDoesNotAcceptTimesOut) {
  TempDir dir;
  const std::string path = dir.file("busy.sock");
  test_peer::FullBacklog busy(path);
  const auto started = std::chrono::steady_clock::now();
  const auto result = busy.run([&] { return wait_for_socket(path, 0.3); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "wait_for_socket timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(WaitForSocket, DeadlineBeyondTheClockPanics) {
  try {
    (void)wait_for_socket("/nonexistent", 1e19);
    ADD_FAILURE();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "overflow when adding duration to instant");
  }
}

TEST(WaitForSocket, KeepsProbingUntilStatus200) {
  TempDir dir;
  const std::string socket = dir.file("api.sock");
  {
    FakeServer not_found(socket, answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    const auto result = wait_for_socket(socket, 0.15);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "wait_for_socket timed out");
    EXPECT_GE(not_found.connections(), 2);
    ASSERT_FALSE(not_found.requests().empty());
    EXPECT_EQ(not_found.requests().front(), request_bytes("GET", "/", "0", ""));
  }
  std::filesystem::remove(socket);
  FakeServer ready(socket, answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
  EXPECT_TRUE(wait_for_socket(socket, 1.0));
  EXPECT_EQ(ready.connections(), 1);
}

}  // namespace
}  // namespace tolvane::firecracker
