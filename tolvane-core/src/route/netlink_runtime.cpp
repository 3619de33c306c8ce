#include "route/netlink_runtime.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>

#include "common/os_error.h"
#include "common/panic.h"

namespace tolvane::route {
namespace {

std::mutex g_build_mutex;
std::atomic<NetlinkRuntime*> g_runtime{nullptr};  // never freed: the loop lives as long as the process
thread_local bool t_inside_run = false;

class LockingWait final : public SchedulerWait {
 public:
  void lock(std::mutex& scheduler) const override { scheduler.lock(); }
};

const LockingWait g_locking_wait;
// Constant-initialised, so a host may install its wait from its own static initialisers.
constinit std::atomic<const SchedulerWait*> g_scheduler_wait{&g_locking_wait};

[[noreturn]] void build_failed(int code) {
  panic("failed to create tokio runtime for netlink: " + os_error_text(code));
}

}  // namespace

NetlinkRuntime* NetlinkRuntime::build() {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) build_failed(errno);
  UniqueFd waker(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!waker) build_failed(errno);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.fd = waker.get();
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, waker.get(), &event) != 0) build_failed(errno);
  UniqueFd registrar(::fcntl(epoll.get(), F_DUPFD_CLOEXEC, 3));
  if (!registrar) build_failed(errno);
  return new NetlinkRuntime(std::move(epoll), std::move(registrar), std::move(waker));
}

std::expected<void, int> NetlinkRuntime::watch(int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(registrar_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return std::unexpected(errno);
  return {};
}

void NetlinkRuntime::wait() {
  epoll_event events[4];
  const int ready = ::epoll_wait(epoll_.get(), events, 4, -1);
  if (ready < 0 && errno != EINTR) panic("netlink event loop: epoll_wait failed: " + os_error_text(errno));
}

NetlinkRuntime& force_netlink_runtime() {
  if (NetlinkRuntime* built = g_runtime.load(std::memory_order_acquire)) return *built;
  std::lock_guard lock(g_build_mutex);
  if (g_runtime.load(std::memory_order_relaxed) == nullptr) {
    g_runtime.store(NetlinkRuntime::build(), std::memory_order_release);
  }
  return *g_runtime.load(std::memory_order_relaxed);
}

void set_scheduler_wait(const SchedulerWait& wait) { g_scheduler_wait.store(&wait, std::memory_order_release); }

NetlinkRun::NetlinkRun() : runtime_(&force_netlink_runtime()), scheduler_(runtime_->scheduler()) {}

void NetlinkRun::finish() {
  scheduler_.give_back();
  records_.release();
}

NetlinkRun::SchedulerHold::SchedulerHold(std::mutex& scheduler) : scheduler_(&scheduler) {
  // Records wait for the run's end, so no logging handler runs inside a run;
  // a run entered twice on one thread any other way would wait for ever on
  // the scheduler its own thread holds.
  if (t_inside_run) {
    panic(
        "Cannot start a runtime from within a runtime. This happens because a function (like `block_on`) "
        "attempted to block the current thread while the thread is being used to drive asynchronous tasks.");
  }
  if (!scheduler.try_lock()) g_scheduler_wait.load(std::memory_order_acquire)->lock(scheduler);
  t_inside_run = true;
}

void NetlinkRun::SchedulerHold::give_back() {
  if (scheduler_ == nullptr) return;
  t_inside_run = false;
  std::exchange(scheduler_, nullptr)->unlock();
}

}  // namespace tolvane::route
