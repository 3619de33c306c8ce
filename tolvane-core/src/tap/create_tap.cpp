#include "tap/create_tap.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/io_time.h"
#include "common/log.h"
#include "common/log_targets.h"

namespace tolvane::tap {
namespace {

class HostTunSystem final : public TunSystem {
 public:
  int open_tun() override {
    const int fd = ::open(TUN_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }

  int ioctl(int fd, unsigned long request, unsigned long arg) override {
    return ::ioctl(fd, request, arg) == 0 ? 0 : errno;
  }

  void sleep(std::chrono::milliseconds duration) override {
    sleep_for(Duration::from_millis(static_cast<std::uint64_t>(duration.count())));
  }
};

// The same words as the kinds NetError::from_errno gives these errnos.
std::string persist_detail(int errno_value) {
  switch (errno_value) {
    case EPERM:
    case ENXIO:
    case ENODEV:
    case EBUSY:
    case EEXIST:
      return NetError::from_errno(errno_value, {}).to_text();
    default:
      return fmt::format("errno {}", errno_value);
  }
}

// A failed attempt, with the errno of a refused TUNSETPERSIST (0 when another
// step failed), which decides whether the attempt is made again.
struct AttemptFailure {
  NetError error;
  int persist_errno = 0;
};

std::expected<void, AttemptFailure> attempt(std::string_view name, std::uint32_t owner_uid, TunSystem& system) {
  const int opened = system.open_tun();
  if (opened < 0) return std::unexpected(AttemptFailure{NetError::os(-opened)});
  const UniqueFd fd(opened);

  // The kernel would stop at the NUL and make a device of another name. Both
  // checks come only now, so that a host without /dev/net/tun says so first.
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(AttemptFailure{NetError::message("TAP name contains a NUL byte")});
  }
  if (name.size() > TAP_NAME_MAX_LEN) {
    return std::unexpected(
        AttemptFailure{NetError::message(fmt::format("TAP name too long: {} (max {})", name, TAP_NAME_MAX_LEN))});
  }

  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (const int err = system.ioctl(fd.get(), TUNSETIFF, reinterpret_cast<unsigned long>(&request))) {
    return std::unexpected(AttemptFailure{NetError::from_errno(err, name)});
  }
  if (const int err = system.ioctl(fd.get(), TUNSETOWNER, owner_uid)) {
    return std::unexpected(AttemptFailure{NetError::from_errno(err, fmt::format("TUNSETOWNER {}", name))});
  }
  if (const int err = system.ioctl(fd.get(), TUNSETPERSIST, 1)) {
    return std::unexpected(
        AttemptFailure{NetError::message(fmt::format("TUNSETPERSIST {}: {}", name, persist_detail(err))), err});
  }
  log::debug(log::TAP_TARGET, "TAP {} created (owner UID {})", name, owner_uid);
  return {};
}

}  // namespace

TunSystem& host_tun_system() {
  static HostTunSystem system;
  return system;
}

std::expected<void, NetError> create_tap_device(std::string_view name, std::uint32_t owner_uid, TunSystem& system) {
  std::chrono::milliseconds delay = TAP_RETRY_BASE_DELAY;
  for (int number = 1;; ++number) {
    auto result = attempt(name, owner_uid, system);
    if (result) return {};
    if (number == TAP_CREATE_ATTEMPTS || result.error().persist_errno != EBUSY) {
      return std::unexpected(std::move(result.error().error));
    }
    log::warn(log::TAP_TARGET, "TAP {} busy during creation (attempt {}/{}), retrying...", name, number,
              TAP_CREATE_ATTEMPTS);
    system.sleep(delay);
    delay *= 2;
  }
}

}  // namespace tolvane::tap
