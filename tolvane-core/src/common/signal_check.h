// What a blocking wait does when a signal interrupts it. The host of the
// core decides whether the call may go on (a Python host runs its signal
// handlers there, and a handler that raises ends the call); the core stays
// free of the host's API and only asks.
#pragma once

namespace tolvane {

class SignalCheck {
 public:
  // Called on the waiting thread right after a signal interrupted its wait.
  // False: the call ends now, failing with EINTR.
  virtual bool may_go_on() const = 0;

 protected:
  ~SignalCheck() = default;
};

// Installs the process's check; `check` must live as long as the process.
void set_signal_check(const SignalCheck& check);

// Asks the installed check; without one every wait goes on. In a process
// forked by the check (the child of a fork that a signal handler made) the
// answer is false: the interrupted wait is its parent's to finish.
bool wait_may_go_on();

}  // namespace tolvane
