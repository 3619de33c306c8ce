#include "qmp/client_state.h"

namespace tolvane::qmp {

std::expected<ClientState::Guard, QmpError> ClientState::lock_connection() {
  mutex_.lock();
  Guard guard(*this);
  if (poisoned_) return std::unexpected(QmpError::Internal{"QMP client lock is poisoned"});
  return guard;
}

std::string ClientState::socket_path_unless_poisoned() {
  const std::lock_guard lock(mutex_);
  return poisoned_ ? std::string() : connection_.socket_path();
}

}  // namespace tolvane::qmp
