// Forwards the core's log records to Python's `logging` module.
#pragma once

#include "failure.h"

namespace ffi {

// Imports `logging` and installs the bridge as the process-wide sink. Panics
// when `logging` cannot be imported or a sink is already installed.
void install_log_bridge();

}  // namespace ffi
