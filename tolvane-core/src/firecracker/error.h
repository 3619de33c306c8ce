#pragma once

#include <string>

#include "common/io_error.h"

namespace tolvane::firecracker {

// The failure of one API exchange. Its text is what the caller is shown,
// with no prefix.
class FirecrackerError {
 public:
  enum class Kind { io, protocol };

  // An operating-system error: "<description> (os error N)".
  static FirecrackerError os(int code);
  // An I/O failure with a fixed message of its own.
  static FirecrackerError io(std::string message);
  // An I/O failure of the shared helpers, with its errno when it has one.
  static FirecrackerError from_io(const IoError& error);
  // The server's answer broke the protocol.
  static FirecrackerError protocol(std::string message);

  Kind kind() const { return kind_; }
  // The errno value of an operating-system error, else 0.
  int os_code() const { return os_code_; }
  const std::string& text() const { return text_; }

 private:
  FirecrackerError(Kind kind, int os_code, std::string text)
      : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

  Kind kind_;
  int os_code_;
  std::string text_;
};

}  // namespace tolvane::firecracker
