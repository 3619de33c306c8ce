// Creating a persistent TAP interface owned by a given user, through the
// TUN/TAP control device. Used by the Python function create_tap and as the
// first step of preparing a guest's TAP device.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "error/net_error.h"

namespace tolvane::tap {

using error::NetError;

inline constexpr const char* TUN_DEVICE_PATH = "/dev/net/tun";
inline constexpr std::size_t TAP_NAME_MAX_LEN = 15;  // IFNAMSIZ less its terminator
inline constexpr int TAP_CREATE_ATTEMPTS = 4;
inline constexpr std::chrono::milliseconds TAP_RETRY_BASE_DELAY{100};

// The system calls creation makes, so that tests can stand in for the kernel.
// The requests are TUNSETIFF, TUNSETOWNER and TUNSETPERSIST of <linux/if_tun.h>.
class TunSystem {
 public:
  virtual ~TunSystem() = default;
  // A descriptor owned by the caller, or -errno.
  virtual int open_tun() = 0;
  // 0, or the errno. `arg` is the request's argument word (a pointer for TUNSETIFF).
  virtual int ioctl(int fd, unsigned long request, unsigned long arg) = 0;
  // Sleeps the whole duration, signals notwithstanding.
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The real /dev/net/tun, ioctl and monotonic sleep.
TunSystem& host_tun_system();

// Creates (or re-attaches to) the TAP device `name`, hands it to owner_uid
// and makes it persistent. A TUNSETPERSIST refused as busy is retried up to
// four attempts in all, after pauses of 100, 200 and 400 ms, each logged as a
// warning; every other failure is returned at once. The control descriptor
// is closed on every path.
std::expected<void, NetError> create_tap_device(std::string_view name, std::uint32_t owner_uid,
                                                TunSystem& system = host_tun_system());

}  // namespace tolvane::tap
