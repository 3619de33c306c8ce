// What a blocking run does with the records made inside it: they reach the
// log sink only once the run has given the scheduler back, on every way out.
#include "route/netlink_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capturing_sink.h"
#include "common/log.h"
#include "common/panic.h"

namespace tolvane::route {
namespace {

using log::CapturedRecord;
using log::Level;

// Asked from another thread: a thread may not try a mutex it holds itself.
bool scheduler_free() {
  std::mutex& scheduler = force_netlink_runtime().scheduler();
  bool free = false;
  std::thread([&] {
    free = scheduler.try_lock();
    if (free) scheduler.unlock();
  }).join();
  return free;
}

TEST(NetlinkRun, RecordsReachTheSinkInOrderOnlyAfterTheSchedulerIsBack) {
  for (const bool panics : {false, true}) {
    log::CapturingSink& sink = log::capturing_sink();
    std::vector<bool> free_when_handed_over;
    sink.on_record = [&](const CapturedRecord&) { free_when_handed_over.push_back(scheduler_free()); };
    std::uint32_t first_line = 0;
    auto operation = [&](NetlinkRuntime&) {
      EXPECT_FALSE(scheduler_free());
      first_line = __LINE__ + 1;
      log::debug("tolvane_core::route", "Link {} set UP", "t0");
      log::warn("tolvane_core::tap", "TAP {} busy", "t0");
      EXPECT_TRUE(sink.records.empty()) << "a record reached the sink inside the run";
      if (panics) panic("in the run");
      return 5;
    };
    try {
      EXPECT_EQ(block_on_netlink(operation), 5);
      EXPECT_FALSE(panics);
    } catch (const Panic& failure) {
      EXPECT_TRUE(panics);
      EXPECT_STREQ(failure.what(), "in the run");
    }
    ASSERT_EQ(sink.records.size(), 2u) << panics;
    const std::vector<std::tuple<std::string, Level, std::string, std::uint32_t>> expected{
        {"tolvane_core::route", Level::debug, "Link t0 set UP", first_line},
        {"tolvane_core::tap", Level::warn, "TAP t0 busy", first_line + 1},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const CapturedRecord& r = sink.records[i];
      EXPECT_EQ(std::tie(r.target, r.level, r.message, r.line), expected[i]) << panics << i;
      EXPECT_TRUE(r.file.ends_with("netlink_run_test.cpp")) << r.file;
    }
    EXPECT_EQ(free_when_handed_over, (std::vector<bool>{true, true})) << panics;
  }
}

TEST(NetlinkRun, TheSinkMayRunANetlinkCallOfItsOwnWhileItHandlesARunsRecord) {
  log::CapturingSink& sink = log::capturing_sink();
  int inner_result = 0;
  sink.on_record = [&](const CapturedRecord& record) {
    if (record.message != "outer") return;
    inner_result = block_on_netlink([](NetlinkRuntime&) {
      log::debug("tolvane_core::route", "inner");
      return 2;
    });
    log::debug("tolvane_core::route", "after inner");
  };
  EXPECT_EQ(block_on_netlink([](NetlinkRuntime&) {
              log::debug("tolvane_core::route", "outer");
              return 1;
            }),
            1);
  EXPECT_EQ(inner_result, 2);
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{"outer", "inner", "after inner"}));
}

TEST(NetlinkRun, AThreadThatFindsTheSchedulerTakenWaitsThroughTheInstalledWait) {
  class CountingWait final : public SchedulerWait {
   public:
    void lock(std::mutex& scheduler) const override {
      ++entered;
      scheduler.lock();
    }
    mutable std::atomic<int> entered{0};
  };
  // It stays installed for the rest of the process, and locks as the default does.
  static const CountingWait counting;
  set_scheduler_wait(counting);

  NetlinkRun outer;
  std::thread second([] { EXPECT_EQ(block_on_netlink([](NetlinkRuntime&) { return 3; }), 3); });
  while (counting.entered.load() == 0) std::this_thread::yield();
  outer.finish();
  second.join();
  EXPECT_EQ(counting.entered.load(), 1);
  // An uncontended run takes the scheduler without waiting.
  block_on_netlink([](NetlinkRuntime&) { return 0; });
  EXPECT_EQ(counting.entered.load(), 1);
}

}  // namespace
}  // namespace tolvane::route
