// Writing kernel parameters as files under /proc/sys.
//
// Two ways in:
//  - write_sysctl_value takes a dotted key ("net.ipv4.ip_forward") and turns
//    every '.' into '/'. That is what the Python function write_sysctl uses.
//  - write_sysctl_path takes a path below /proc/sys as it stands, so that a
//    component holding a dot survives: an interface named "tap.1" has its
//    route_localnet at write_sysctl_path("net/ipv4/conf/tap.1/route_localnet", "1"),
//    which writes /proc/sys/net/ipv4/conf/tap.1/route_localnet. Use this one
//    whenever a key is built from a device name.
//
// Both refuse anything that would leave /proc/sys before opening a file, and
// report every failure as the NetError message "sysctl write {key} = {value}: {reason}",
// where key is the dotted key or the relative path as given.
#pragma once

#include <expected>
#include <string_view>

#include "error/net_error.h"

namespace tolvane::sysctl {

using error::NetError;

inline constexpr std::string_view SYSCTL_ROOT = "/proc/sys";

// Writes `value` byte for byte (no newline added; an empty value only
// truncates) to /proc/sys/<key with '.' mapped to '/'>, and logs
// "sysctl {key} = {value}" at debug level on success. A key beginning with
// '.' or '/' is refused.
std::expected<void, NetError> write_sysctl_value(std::string_view key, std::string_view value);

// The same write for a path relative to /proc/sys, taken as it stands; the
// path is also the key shown in the record and in failure texts. A path that
// begins with '/' or has a ".." component is refused.
std::expected<void, NetError> write_sysctl_path(std::string_view relative_path, std::string_view value);

}  // namespace tolvane::sysctl
