#include "error/net_error.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/os_error.h"

namespace tolvane::error {

NetError NetError::os(int code) {
  NetError error(Kind::Io, {});
  error.os_code_ = code;
  return error;
}

NetError NetError::from_errno(std::int32_t errno_value, std::string_view context) {
  switch (errno_value) {
    case EPERM:
      return permission_denied();
    case ENXIO:
    case ENODEV:
      return no_such_device(std::string(context));
    case EBUSY:
      return busy();
    case EEXIST:
      return exists();
    default:
      return message(fmt::format("{}: errno {}", context, errno_value));
  }
}

std::string NetError::to_text() const {
  switch (kind_) {
    case Kind::Exists:
      return "File exists";
    case Kind::Busy:
      return "Device or resource busy";
    case Kind::PermissionDenied:
      return "Operation not permitted";
    case Kind::DeviceNotFound:
      return fmt::format("Cannot find device \"{}\"", detail_);
    case Kind::NetlinkExists:
      return "RTNETLINK answers: File exists";
    case Kind::NoSuchDevice:
      return "RTNETLINK answers: No such device";
    case Kind::Io:
      return os_error_text(os_code_);
    case Kind::Message:
      return detail_;
  }
  return {};
}

}  // namespace tolvane::error
