// The helper threads of a decompression block every signal, so that a
// signal meant for the process reaches the calling thread (or another of the
// caller's) as it would were there no helper.
#pragma once

#include <functional>
#include <optional>
#include <thread>

namespace tolvane::disk {

// Nullopt when the system will not start a thread.
std::optional<std::thread> start_quiet_thread(std::function<void()> body);

}  // namespace tolvane::disk
