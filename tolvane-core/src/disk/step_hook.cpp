#include "disk/step_hook.h"

#include <utility>

namespace tolvane::disk {
namespace {

StepHook& hook() {
  static StepHook set;
  return set;
}

}  // namespace

void set_step_hook(StepHook hook_to_set) { hook() = std::move(hook_to_set); }

void reached(Step step, const std::string& path) {
  if (const auto& set = hook(); set) set(step, path);
}

}  // namespace tolvane::disk
