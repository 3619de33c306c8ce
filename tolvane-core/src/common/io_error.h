// An I/O failure: an operating-system error number or a message of our own.
// It is the disk helpers' error as it stands, and the other areas wrap it.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tolvane {

class IoError {
 public:
  static IoError os(int code) { return IoError(code, {}); }
  static IoError message(std::string text) { return IoError(0, std::move(text)); }
  // A wait that a signal interrupted and the host's signal check ended.
  static IoError interrupted();

  // "No such file or directory (os error 2)", or the message as it stands.
  std::string text() const;
  bool is_interrupted() const;
  // The error number, 0 for a message of our own.
  int os_code() const { return code_; }

 private:
  IoError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code_;
  std::string text_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The current errno as an error value, for the line right after a failed call.
std::unexpected<IoError> last_os_error();
std::unexpected<IoError> io_failure(std::string text);

}  // namespace tolvane
