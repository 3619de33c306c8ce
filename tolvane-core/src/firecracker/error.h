#pragma once

#include <string>
#include <utility>

#include "common/io_error.h"

namespace tolvane::firecracker {

// The failure of one API exchange: an I/O failure (an errno or a fixed
// message), or an answer that breaks the protocol. Either is shown as its
// text alone, with no prefix.
class FirecrackerError {
 public:
  enum class Kind { io, protocol };

  // Implicit, so the shared I/O helpers' failures pass straight through.
  FirecrackerError(IoError error) : kind_(Kind::io), detail_(std::move(error)) {}
  // The server's answer broke the protocol.
  static FirecrackerError protocol(std::string message);

  Kind kind() const { return kind_; }
  // A signal check ended the exchange (common/signal_check.h).
  bool is_interrupted() const { return kind_ == Kind::io && detail_.is_interrupted(); }
  std::string text() const;

 private:
  FirecrackerError(Kind kind, IoError detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  IoError detail_;
};

}  // namespace tolvane::firecracker
