#include "error/netlink_request_error.h"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "common/os_error.h"

namespace tolvane::error {
namespace {

// The OS error text of |code|. The kernel only sends negative errnos, but a
// malformed answer may carry INT_MIN, whose absolute value has no int.
std::string refused_detail(std::int32_t code) {
  const std::int64_t magnitude = std::llabs(static_cast<std::int64_t>(code));
  if (magnitude > INT_MAX) return fmt::format("Unknown error {0} (os error {0})", magnitude);
  return os_error_text(static_cast<int>(magnitude));
}

}  // namespace

std::string NetlinkRequestError::to_text() const {
  switch (kind_) {
    case Kind::Refused:
      return "Received a netlink error message " + refused_detail(code_);
    case Kind::NotDelivered:
      return "A netlink request failed";
    case Kind::UnexpectedAnswer:
      return "Received an unexpected message " + rendering_;
  }
  return {};
}

}  // namespace tolvane::error
