#include "common/log.h"

#include <atomic>
#include <thread>

namespace tolvane::log {
namespace {

enum class InstallState : int { not_installed, installing, installed };

std::atomic<InstallState> g_state{InstallState::not_installed};
Sink* g_sink = nullptr;  // published by the release store of g_state
std::atomic<LevelFilter> g_max_level{LevelFilter::off};
thread_local HeldRecords* t_hold = nullptr;  // the innermost hold of this thread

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
  if (t_hold == nullptr) {
    g_sink->log(record);
    return;
  }
  std::optional<std::string> file;
  if (record.file != nullptr) file.emplace(record.file);
  t_hold->kept_.push_back(
      {std::string(record.target), record.level, std::string(record.message), std::move(file), record.line});
}

HeldRecords::HeldRecords() : outer_(std::exchange(t_hold, this)) {}

HeldRecords::~HeldRecords() { hand_over(); }

void HeldRecords::release() {
  if (std::exception_ptr failure = hand_over()) std::rethrow_exception(failure);
}

std::exception_ptr HeldRecords::hand_over() noexcept {
  if (!holding_) return nullptr;
  holding_ = false;
  t_hold = outer_;
  std::exception_ptr first_failure;
  for (const Kept& kept : std::exchange(kept_, {})) {
    try {
      dispatch(Record{kept.target, kept.level, kept.message, kept.file ? kept.file->c_str() : nullptr, kept.line});
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  return first_failure;
}

}  // namespace tolvane::log
