// A seam for tests: a call of the disk helpers can be stopped at the steps
// below, so that a test makes an interleaving of concurrent calls happen on
// purpose instead of hoping for it. Nothing is set outside tests.
#pragma once

#include <functional>
#include <string>

namespace tolvane::disk {

enum class Step {
  temp_created,   // the copy created its temporary file (path: the file)
  temp_locking,   // a decompression is about to lock the folder of its temporary file (path: the file)
  temp_judged,    // a decompression looked at what stands at its temporary name, holding that lock
  temp_opened,    // it opened the regular file it found there to reuse it, before locking that file
  temp_claimed,   // a decompression holds its temporary file, the folder's lock released
};

using StepHook = std::function<void(Step step, const std::string& path)>;

// Set it before the calls that are watched start and clear it (an empty
// hook) after they have all returned: it is read without a lock.
void set_step_hook(StepHook hook);

// Calls the hook, if one is set.
void reached(Step step, const std::string& path);

}  // namespace tolvane::disk
