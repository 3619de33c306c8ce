// A Unix-socket listener that never accepts, its backlog filled with
// connections of its own, so that a further connect waits: what a peer busy
// with another client, or stuck, looks like.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fd.h"

namespace test_peer {

class FullBacklog {
 public:
  explicit FullBacklog(const std::string& path) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = address_of(path);
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 0) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    for (;;) {
      tolvane::UniqueFd queued(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(queued.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        queued_.push_back(std::move(queued));
        continue;
      }
      if (errno == EAGAIN) return;
      throw std::runtime_error("cannot fill the backlog of " + path);
    }
  }

  // Runs `call` on a thread of its own. A call still waiting after `bound`
  // fails the test, and closing the listener ends its wait, so the test does
  // not hang.
  template <class Call>
  auto run(Call call, std::chrono::seconds bound = std::chrono::seconds(10)) {
    auto outcome = std::async(std::launch::async, std::move(call));
    if (outcome.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "the call was still waiting for the peer after " << bound.count() << " s";
      listener_.reset();
    }
    return outcome.get();
  }

 private:
  static sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
  }

  tolvane::UniqueFd listener_;
  std::vector<tolvane::UniqueFd> queued_;
};

}  // namespace test_peer
