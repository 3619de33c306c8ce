// Python's signal handlers inside the core's waits. When a signal interrupts
// a wait of a call that gave the interpreter lock up, the core asks the
// frame whether to go on: the frame takes the lock back for a moment and
// lets the interpreter run its handlers (it does so on the main thread
// only). A handler that returns lets the wait go on; the exception of one
// that raises is kept here, the core ends the call, and the frame raises
// that exception in place of the call's own outcome (PEP 475).
#pragma once

#include <optional>

#include "failure.h"

namespace ffi {

// The exception a signal handler raised during this thread's current call,
// taken out; none if no handler raised. With the interpreter lock held.
std::optional<PyFailure> take_signal_exception();

}  // namespace ffi
