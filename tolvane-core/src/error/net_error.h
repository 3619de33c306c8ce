// The one error type of the host networking code (TAP devices, rtnetlink
// links, addresses and routes, /proc/sys writes), and the classifiers that
// turn the text of a failed netlink request into one of its kinds.
//
// Callers outside the core (the Python bodies) show an error by its to_text()
// alone: the text is the whole contract, so the kinds' texts are fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error/netlink_request_error.h"

namespace tolvane::error {

class NetError {
 public:
  enum class Kind : std::uint8_t {
    Exists,            // "File exists"
    Busy,              // "Device or resource busy"
    PermissionDenied,  // "Operation not permitted"
    DeviceNotFound,    // "Cannot find device \"{name}\""
    NetlinkExists,     // "RTNETLINK answers: File exists"
    NoSuchDevice,      // "RTNETLINK answers: No such device" (the context is kept, not shown)
    Io,                // an OS error ("{description} (os error N)")
    Message,           // free text
  };

  static NetError exists() { return NetError(Kind::Exists, {}); }
  static NetError busy() { return NetError(Kind::Busy, {}); }
  static NetError permission_denied() { return NetError(Kind::PermissionDenied, {}); }
  static NetError device_not_found(std::string name) { return NetError(Kind::DeviceNotFound, std::move(name)); }
  static NetError netlink_exists() { return NetError(Kind::NetlinkExists, {}); }
  static NetError no_such_device(std::string context) { return NetError(Kind::NoSuchDevice, std::move(context)); }
  // An operating-system error, shown as "{description} (os error {code})".
  static NetError os(int code);
  static NetError message(std::string text) { return NetError(Kind::Message, std::move(text)); }

  // EPERM, ENXIO/ENODEV, EBUSY and EEXIST get their own kinds; any other
  // errno becomes the message "{context}: errno {errno}".
  static NetError from_errno(std::int32_t errno_value, std::string_view context);

  Kind kind() const { return kind_; }

  // The display text, the only thing a caller outside the core ever sees.
  std::string to_text() const;

 private:
  NetError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;  // the device name, the kept context, or the message
  int os_code_ = 0;     // the errno of an Io error
};

// True when some occurrence of `key` in `text` is followed by the number
// `code`. An occurrence counts when the character before it is not an ASCII
// letter or digit; a key not ending in ':' must be followed by one ASCII
// white-space character (space, TAB, LF, FF, CR); then any Unicode white
// space; then an optional sign and at least one ASCII digit (a signed 32-bit
// value, leading zeros allowed) that is not followed by an ASCII letter or digit.
bool text_has_code(std::string_view text, std::string_view key, std::int32_t code);

// PermissionDenied when the text says so in any of the forms the kernel and
// the netlink layer use ("Operation not permitted", errno 1, os error 1,
// code: -1, the word EPERM); otherwise the message "{context}: {text}".
NetError classify_netlink_failure(std::string_view context, std::string_view text);

// For refused additions: anything that says the object exists becomes
// NetlinkExists; the rest is classified as above.
NetError classify_add_failure(std::string_view context, NetlinkRequestError failure);

}  // namespace tolvane::error
