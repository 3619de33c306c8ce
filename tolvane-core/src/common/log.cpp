#include "common/log.h"

#include <atomic>
#include <thread>

namespace tolvane::log {
namespace {

enum class InstallState : int { not_installed, installing, installed };

std::atomic<InstallState> g_state{InstallState::not_installed};
Sink* g_sink = nullptr;  // published by the release store of g_state
std::atomic<LevelFilter> g_max_level{LevelFilter::off};

}  // namespace

std::expected<void, SetLoggerError> set_sink(Sink* sink) {
  auto expected_state = InstallState::not_installed;
  if (g_state.compare_exchange_strong(expected_state, InstallState::installing,
                                      std::memory_order_acquire)) {
    g_sink = sink;
    g_state.store(InstallState::installed, std::memory_order_release);
    return {};
  }
  // A concurrent installer finishes before this one reports its failure.
  while (g_state.load(std::memory_order_acquire) == InstallState::installing) {
    std::this_thread::yield();
  }
  return std::unexpected(SetLoggerError{});
}

void set_max_level(LevelFilter filter) { g_max_level.store(filter, std::memory_order_relaxed); }

LevelFilter max_level() { return g_max_level.load(std::memory_order_relaxed); }

void dispatch(const Record& record) {
  if (g_state.load(std::memory_order_acquire) != InstallState::installed) return;
  g_sink->log(record);
}

}  // namespace tolvane::log
