#include "tap/create_tap.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/log.h"

namespace tolvane::tap {
namespace {

constexpr std::string_view LOG_TARGET = "tolvane_core::tap";

// The kernel's struct ifreq as TUNSETIFF reads it: 16 name bytes, the flags,
// and the rest of the 24-byte union left zero.
struct TapIfreq {
  char name[16];
  std::uint16_t flags;
  unsigned char rest[22];
};
static_assert(sizeof(TapIfreq) == 40);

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
    timespec remaining{static_cast<time_t>(duration.count() / 1000),
                       static_cast<long>(duration.count() % 1000) * 1'000'000};
    // A signal only interrupts the pause; it goes on for the time that is left.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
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

std::expected<void, NetError> attempt(std::string_view name, std::uint32_t owner_uid, TunSystem& system) {
  const int opened = system.open_tun();
  if (opened < 0) return std::unexpected(NetError::os(-opened));
  const UniqueFd fd(opened);

  // Checked only now, so that a host without /dev/net/tun says so first.
  if (name.size() > TAP_NAME_MAX_LEN) {
    return std::unexpected(NetError::message(fmt::format("TAP name too long: {} (max {})", name, TAP_NAME_MAX_LEN)));
  }
  // The kernel would stop at the NUL and make a device of another name.
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(NetError::message("TAP name contains a NUL byte"));
  }

  TapIfreq request{};
  std::memcpy(request.name, name.data(), name.size());
  request.flags = TAP_IFF_TAP | TAP_IFF_NO_PI;
  if (const int err = system.ioctl(fd.get(), TUNSETIFF_REQUEST, reinterpret_cast<unsigned long>(&request))) {
    return std::unexpected(NetError::from_errno(err, name));
  }
  if (const int err = system.ioctl(fd.get(), TUNSETOWNER_REQUEST, owner_uid)) {
    return std::unexpected(NetError::from_errno(err, fmt::format("TUNSETOWNER {}", name)));
  }
  if (const int err = system.ioctl(fd.get(), TUNSETPERSIST_REQUEST, 1)) {
    return std::unexpected(NetError::message(fmt::format("TUNSETPERSIST {}: {}", name, persist_detail(err))));
  }
  log::debug(LOG_TARGET, "TAP {} created (owner UID {})", name, owner_uid);
  return {};
}

bool is_busy_persist(const NetError& failure) {
  const std::string& text = failure.detail();
  return failure.kind() == NetError::Kind::Message && text.starts_with("TUNSETPERSIST ") &&
         text.find("Device or resource busy") != std::string::npos;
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
    if (result || number == TAP_CREATE_ATTEMPTS || !is_busy_persist(result.error())) return result;
    log::warn(LOG_TARGET, "TAP {} busy during creation (attempt {}/{}), retrying...", name, number,
              TAP_CREATE_ATTEMPTS);
    system.sleep(delay);
    delay *= 2;
  }
}

}  // namespace tolvane::tap
