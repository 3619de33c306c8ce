#include "firecracker/error.h"

#include "common/os_error.h"

namespace tolvane::firecracker {

FirecrackerError FirecrackerError::os(int code) { return {Kind::io, code, os_error_text(code)}; }

FirecrackerError FirecrackerError::io(std::string message) { return {Kind::io, 0, std::move(message)}; }

FirecrackerError FirecrackerError::from_io(const IoError& error) {
  return {Kind::io, error.os_code(), error.text()};
}

FirecrackerError FirecrackerError::protocol(std::string message) {
  return {Kind::protocol, 0, std::move(message)};
}

}  // namespace tolvane::firecracker
