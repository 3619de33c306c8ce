#include "firecracker/error.h"

namespace tolvane::firecracker {

FirecrackerError FirecrackerError::protocol(std::string message) {
  return FirecrackerError(Kind::protocol, IoError::message(std::move(message)));
}

// A protocol fault is a message of its own, shown the way an I/O message is.
std::string FirecrackerError::text() const { return detail_.text(); }

}  // namespace tolvane::firecracker
