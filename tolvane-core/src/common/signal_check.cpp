#include "common/signal_check.h"

#include <atomic>

namespace tolvane {
namespace {

std::atomic<const SignalCheck*> installed{nullptr};

}  // namespace

void set_signal_check(const SignalCheck& check) { installed.store(&check); }

bool wait_may_go_on() {
  const SignalCheck* check = installed.load();
  return check == nullptr || check->may_go_on();
}

}  // namespace tolvane
