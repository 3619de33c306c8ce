#include "common/signal_check.h"

#include <unistd.h>

#include <atomic>

namespace tolvane {
namespace {

std::atomic<const SignalCheck*> installed{nullptr};

}  // namespace

void set_signal_check(const SignalCheck& check) { installed.store(&check); }

bool wait_may_go_on() {
  const SignalCheck* check = installed.load();
  if (check == nullptr) return true;
  // A check that forked (a Python handler calling os.fork()) returns in the
  // child too, whose wait is on a socket it shares with its parent: going
  // on there would take bytes meant for the parent, or hand it the child's.
  const pid_t before = ::getpid();
  return check->may_go_on() && ::getpid() == before;
}

}  // namespace tolvane
