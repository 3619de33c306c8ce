// The process-wide event loop of the netlink calls: an epoll instance built
// on first use and kept for the life of the process, and the run that one
// thread at a time holds while it drives a call's netlink exchange.
#pragma once

#include <expected>
#include <mutex>
#include <utility>

#include "common/fd.h"
#include "common/log.h"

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
  // An eventfd in the set (edge-triggered), one of the loop's three
  // descriptors. Nothing signals it: every wait here ends on a socket or
  // an interrupting signal.
  UniqueFd waker_;
  std::mutex scheduler_;
};

// The runtime, built now if no call has built it yet. A failed build panics
// and leaves it unbuilt, so the next call tries again.
NetlinkRuntime& force_netlink_runtime();

// How a thread waits for the scheduler while another thread's run holds it;
// it returns with the mutex locked. The process has one, installed by the
// host of the runtime (the default just locks).
class SchedulerWait {
 public:
  virtual void lock(std::mutex& scheduler) const = 0;

 protected:
  ~SchedulerWait() = default;
};

// Installs the process's way to wait; `wait` must live as long as the process.
void set_scheduler_wait(const SchedulerWait& wait);

// One blocking run on the calling thread, from construction to finish() or
// destruction. The records it makes are held until it has given the
// scheduler back, so whatever the log sink runs (a Python logging handler
// that makes a netlink call of its own, or waits for a lock that another
// thread holds while it waits for this scheduler) never runs inside a run.
class NetlinkRun {
 public:
  // Forces the runtime, refuses a run nested in a run of the same thread,
  // then takes the scheduler.
  NetlinkRun();
  // The way out of a panic: the scheduler is given back, then the records
  // are handed over.
  ~NetlinkRun() = default;
  NetlinkRun(const NetlinkRun&) = delete;
  NetlinkRun& operator=(const NetlinkRun&) = delete;

  NetlinkRuntime& runtime() { return *runtime_; }

  // Gives the scheduler back, then hands the run's records over in order.
  void finish();

 private:
  // The scheduler, taken for this thread and given back at most once.
  class SchedulerHold {
   public:
    explicit SchedulerHold(std::mutex& scheduler);
    ~SchedulerHold() { give_back(); }
    SchedulerHold(const SchedulerHold&) = delete;
    SchedulerHold& operator=(const SchedulerHold&) = delete;
    void give_back();

   private:
    std::mutex* scheduler_;
  };

  NetlinkRuntime* runtime_;
  log::HeldRecords records_;  // made before the hold, so ended after it
  SchedulerHold scheduler_;
};

// Runs `operation(runtime)` to its end on the calling thread and returns its
// result, after the run's records have been handed over.
template <class Operation>
auto block_on_netlink(Operation&& operation) {
  NetlinkRun run;
  auto result = std::forward<Operation>(operation)(run.runtime());
  run.finish();
  return result;
}

}  // namespace tolvane::route
