#include "disk/quiet_thread.h"

#include <csignal>
#include <system_error>
#include <utility>

namespace tolvane::disk {

std::optional<std::thread> start_quiet_thread(std::function<void()> body) {
  sigset_t all {};
  sigset_t before {};
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  std::optional<std::thread> thread;
  try {
    thread.emplace(std::move(body));
  } catch (const std::system_error&) {
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}

}  // namespace tolvane::disk
