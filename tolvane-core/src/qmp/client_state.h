// The state behind one Python-visible QMP client: its connection under a
// mutex that a panic (an escaping C++ exception) poisons for good.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "qmp/connection.h"

namespace tolvane::qmp {

class ClientState {
 public:
  explicit ClientState(std::string socket_path);
  ~ClientState();
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // Holds the mutex; on release it poisons the state when an exception that
  // began after the lock was taken is passing through.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (state_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) state_->poisoned_ = true;
      state_->release();
    }
    QmpConnection& operator*() const { return state_->connection_; }
    QmpConnection* operator->() const { return &state_->connection_; }

   private:
    friend class ClientState;
    explicit Guard(ClientState& state) : state_(&state), exceptions_at_lock_(std::uncaught_exceptions()) {}
    ClientState* state_;
    int exceptions_at_lock_;
  };

  // Waits for the mutex; a poisoned state gives "QMP client lock is poisoned".
  // A thread that holds it already (a signal handler run inside one of the
  // client's calls, calling the client again) gets an error, not a deadlock.
  std::expected<Guard, QmpError> lock_connection();
  // The socket path, or an empty text when poisoned; only the mutex is taken.
  std::string socket_path_unless_poisoned();

 private:
  friend struct ForkReset;
  bool held_here() const { return holder_.load() == std::this_thread::get_id(); }
  void acquire();
  void release();
  // In the child of a fork: the mutex as if no thread held it, unless the
  // forking thread itself does. The threads that held it do not exist there.
  void reset_after_fork();

  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
  QmpConnection connection_;
  bool poisoned_ = false;
};

}  // namespace tolvane::qmp
