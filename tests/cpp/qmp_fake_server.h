// A scripted QMP peer for the client's tests: it listens on a Unix socket of
// its own, accepts connections one after another on a thread, and runs the
// test's script on each.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/fd.h"

namespace qmp_test {

inline constexpr std::string_view greeting = R"({"QMP":{"version":{},"capabilities":[]}})"
                                             "\n";

// One accepted connection, as the script sees it.
class Peer {
 public:
  explicit Peer(tolvane::UniqueFd fd) : fd_(std::move(fd)) {}

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // The next line without its newline; empty at end of stream or after 5 s.
  std::string read_line() {
    std::string line;
    for (;;) {
      const auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      if (!fill()) return {};
    }
  }

  // True when the client closes its end within 5 s.
  bool sees_end_of_stream() {
    while (fill()) {
    }
    return eof_;
  }

  // The greeting and the capabilities exchange; returns the client's line.
  std::string handshake() {
    send(greeting);
    std::string line = read_line();
    send("{\"return\": {}}\r\n");
    return line;
  }

  void close() { fd_.reset(); }

 private:
  bool fill() {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) return false;
    char buffer[4096];
    const ssize_t received = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
    if (received <= 0) {
      eof_ = received == 0;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(received));
    return true;
  }

  tolvane::UniqueFd fd_;
  std::string pending_;
  bool eof_ = false;
};

class FakeServer {
 public:
  using Script = std::function<void(Peer&, int connection_number)>;

  // Serves `connections` connections in turn; `listen_delay` holds back the
  // listening socket to try the client's retries.
  explicit FakeServer(Script script, int connections = 1,
                      std::chrono::milliseconds listen_delay = std::chrono::milliseconds(0)) {
    char pattern[] = "/tmp/qmp-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/qmp.sock";
    if (listen_delay.count() == 0) listen_now();
    thread_ = std::thread([this, script = std::move(script), connections, listen_delay] {
      if (listen_delay.count() != 0) {
        std::this_thread::sleep_for(listen_delay);
        listen_now();
      }
      for (int n = 0; n < connections; ++n) {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0) return;
        Peer peer(tolvane::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
        script(peer, n);
      }
    });
  }
  ~FakeServer() {
    wait();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  const std::string& path() const { return path_; }
  // Waits until the script has run its course.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void listen_now() {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::listen(listener_.get(), 4);
  }

  std::string dir_;
  std::string path_;
  tolvane::UniqueFd listener_;
  std::thread thread_;
};

}  // namespace qmp_test
