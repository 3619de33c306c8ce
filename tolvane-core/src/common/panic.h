// A panic is an internal fault that no caller is expected to handle: any C++
// exception that escapes a core function. The Python boundary turns it into
// its panic exception, with what() as the message.
#pragma once

#include <stdexcept>
#include <string>

namespace tolvane {

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace tolvane
