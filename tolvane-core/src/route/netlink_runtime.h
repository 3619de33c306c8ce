// The process-wide event loop of the netlink calls: an epoll instance built
// on first use and kept for the life of the process, and the run that one
// thread at a time holds while it drives a call's netlink exchange.
#pragma once

#include <expected>
#include <mutex>
#include <utility>

#include "common/fd.h"

namespace tolvane::route {

class NetlinkRuntime {
 public:
  // Adds a socket to the set the run waits on, for input. Returns the errno.
  std::expected<void, int> watch(int fd);
  // Blocks, without a timeout, until a watched descriptor is ready (or a
  // signal interrupts the wait); the caller then tries its socket again.
  void wait();

  // Held by the thread whose run drives the loop; one run at a time.
  std::mutex& scheduler() { return scheduler_; }

  // Builds the loop, or panics with "failed to create tokio runtime for netlink: ...".
  static NetlinkRuntime* build();

 private:
  NetlinkRuntime(UniqueFd epoll, UniqueFd registrar, UniqueFd waker)
      : epoll_(std::move(epoll)), registrar_(std::move(registrar)), waker_(std::move(waker)) {}

  UniqueFd epoll_;      // waited on
  UniqueFd registrar_;  // a duplicate of epoll_, through which sockets are added
  UniqueFd waker_;      // the loop's wake-up eventfd, in the set (edge-triggered)
  std::mutex scheduler_;
};

// The runtime, built now if no call has built it yet. A failed build panics
// and leaves it unbuilt, so the next call tries again.
NetlinkRuntime& force_netlink_runtime();
// Whether some call has built the runtime (for tests and diagnostics).
bool netlink_runtime_built();

// How a thread waits for the scheduler while another thread's run holds it;
// it returns with the mutex locked. The Python layer gives up the interpreter
// lock meanwhile, since the holder may need that lock to finish its run.
using SchedulerWait = void (*)(std::mutex& scheduler);
inline void lock_scheduler(std::mutex& scheduler) { scheduler.lock(); }

// One blocking run on the calling thread, from construction to destruction.
class NetlinkRun {
 public:
  // Forces the runtime, refuses a run nested in a run of the same thread
  // (a logging handler that makes a netlink call), then takes the scheduler.
  explicit NetlinkRun(SchedulerWait wait = &lock_scheduler);
  ~NetlinkRun();
  NetlinkRun(const NetlinkRun&) = delete;
  NetlinkRun& operator=(const NetlinkRun&) = delete;

  NetlinkRuntime& runtime() { return *runtime_; }

 private:
  NetlinkRuntime* runtime_;
};

// Runs `operation(runtime)` to its end on the calling thread and returns its result.
template <class Operation>
auto block_on_netlink(SchedulerWait wait, Operation&& operation) {
  NetlinkRun run(wait);
  return std::forward<Operation>(operation)(run.runtime());
}

}  // namespace tolvane::route
