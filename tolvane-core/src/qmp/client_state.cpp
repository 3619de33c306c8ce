#include "qmp/client_state.h"

#include <pthread.h>

#include <memory>
#include <set>
#include <type_traits>

namespace tolvane::qmp {

// Every live client, so that the child of a fork can free their locks: a
// thread of the parent may have held one (inside wait_for_job, say), and it
// does not exist in the child to let go.
struct ForkReset {
  static std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::set<ClientState*>& registry() {
    static std::set<ClientState*> states;
    return states;
  }
  static void before_fork() { registry_mutex().lock(); }
  static void in_parent() { registry_mutex().unlock(); }
  static void in_child() {
    for (ClientState* state : registry()) state->reset_after_fork();
    registry_mutex().unlock();  // locked by this very thread before the fork
  }
  static void add(ClientState* state) {
    static const bool installed = ::pthread_atfork(&before_fork, &in_parent, &in_child) == 0;
    (void)installed;
    const std::lock_guard lock(registry_mutex());
    registry().insert(state);
  }
  static void remove(ClientState* state) {
    const std::lock_guard lock(registry_mutex());
    registry().erase(state);
  }
};

ClientState::ClientState(std::string socket_path) : connection_(std::move(socket_path)) { ForkReset::add(this); }

ClientState::~ClientState() { ForkReset::remove(this); }

void ClientState::acquire() {
  mutex_.lock();
  holder_.store(std::this_thread::get_id());
}

void ClientState::release() {
  holder_.store(std::thread::id());
  mutex_.unlock();
}

void ClientState::reset_after_fork() {
  if (held_here()) return;
  // A new mutex takes the place of one that a vanished thread held; with
  // nothing to destroy, that is sound.
  static_assert(std::is_trivially_destructible_v<std::mutex>);
  std::construct_at(&mutex_);
  holder_.store(std::thread::id());
}

std::expected<ClientState::Guard, QmpError> ClientState::lock_connection() {
  if (held_here()) {
    return std::unexpected(
        QmpError::Internal{"QMP client is in use by a call on this thread that a signal handler interrupted"});
  }
  acquire();
  Guard guard(*this);
  if (poisoned_) return std::unexpected(QmpError::Internal{"QMP client lock is poisoned"});
  return guard;
}

std::string ClientState::socket_path_unless_poisoned() {
  // On the thread that holds the mutex already, nothing can change meanwhile.
  if (held_here()) return poisoned_ ? std::string() : connection_.socket_path();
  acquire();
  std::string path = poisoned_ ? std::string() : connection_.socket_path();
  release();
  return path;
}

}  // namespace tolvane::qmp
