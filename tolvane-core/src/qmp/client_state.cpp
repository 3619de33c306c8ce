#include "qmp/client_state.h"

namespace tolvane::qmp {

void ClientState::acquire() {
  mutex_.lock();
  holder_.store(std::this_thread::get_id());
}

void ClientState::release() {
  holder_.store(std::thread::id());
  mutex_.unlock();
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
