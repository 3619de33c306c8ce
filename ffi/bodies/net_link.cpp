// The networking functions that speak rtnetlink. Each converts its
// arguments, runs its checks, then runs its operation to the end on the
// calling thread with the interpreter lock held; the run's records reach
// Python after it, before the function returns.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "net_error.h"
#include "py.h"
#include "registry.h"
#include "route/address.h"
#include "route/ipv4_args.h"
#include "route/link.h"
#include "route/netlink_runtime.h"
#include "route/route.h"
#include "tap/configure.h"
#include "tap/delete.h"
#include "tap/prepare.h"

namespace {

using ffi::Args;
using ffi::PyRef;
using ffi::PyResult;
namespace route = tolvane::route;

// A run runs no Python code (its records reach the logging handlers after
// it), so a thread that holds the interpreter lock should not find the
// scheduler taken by another Python thread. Should it ever, it waits without
// that lock, which the holder may need to finish its run.
class WaitWithoutInterpreterLock final : public route::SchedulerWait {
 public:
  WaitWithoutInterpreterLock() { route::set_scheduler_wait(*this); }
  void lock(std::mutex& scheduler) const override {
    ffi::GilRelease released;
    scheduler.lock();
  }
};

// Installed as the module is loaded, before any call can run.
const WaitWithoutInterpreterLock wait_without_interpreter_lock;

// delete_tap, set_link_up and flush_addrs: a link name and nothing to check.
template <route::NetResult<> (*Operation)(route::NetlinkRuntime&, std::string_view)>
PyResult<PyRef> link_name_body(PyObject*, const Args<std::string>& args) {
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::string& name = std::get<0>(*parsed);
  return ffi::none_or_os_error(
      route::block_on_netlink([&](route::NetlinkRuntime& runtime) { return Operation(runtime, name); }));
}

PyResult<PyRef> add_addr_body(PyObject*, const Args<std::string, std::string, std::uint8_t>& args) {
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& [name, ip, prefix_len] = *parsed;
  auto address = route::parse_ipv4_with_prefix("IP", ip, prefix_len);
  if (!address) return ffi::fail_net(std::move(address.error()));
  return ffi::none_or_os_error(
      route::block_on_netlink([&, &name = name, &ip = ip, prefix_len = prefix_len](route::NetlinkRuntime& runtime) {
        return route::netlink_add_addr(runtime, name, *address, prefix_len, ip);
      }));
}

PyResult<PyRef> configure_tap_body(PyObject*, const Args<std::string, std::string, std::uint8_t>& args) {
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& [name, host_ip, prefix_len] = *parsed;
  return ffi::none_or_os_error(tolvane::tap::configure_tap_blocking(name, host_ip, prefix_len));
}

PyResult<PyRef> prepare_tap_body(PyObject*, const Args<std::string, std::uint32_t, std::string, std::uint8_t, std::optional<bool>>& args) {
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& [name, owner_uid, host_ip, prefix_len, route_localnet] = *parsed;
  return ffi::none_or_os_error(
      tolvane::tap::prepare_tap(name, owner_uid, host_ip, prefix_len, route_localnet.value_or(true)));
}

PyResult<PyRef> add_route_body(PyObject*, const Args<std::string, std::uint8_t, std::string>& args) {
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& [dest, prefix_len, dev] = *parsed;
  auto address = route::parse_ipv4_with_prefix("dest", dest, prefix_len);
  if (!address) return ffi::fail_net(std::move(address.error()));
  return ffi::none_or_os_error(
      route::block_on_netlink([&, &dest = dest, &dev = dev, prefix_len = prefix_len](route::NetlinkRuntime& runtime) {
        return route::netlink_add_route(runtime, dev, *address, prefix_len, dest);
      }));
}

PyResult<PyRef> get_default_interface_body(PyObject*, const Args<>&) {
  auto name =
      route::block_on_netlink([](route::NetlinkRuntime& runtime) { return route::netlink_default_interface(runtime); });
  if (!name) return ffi::fail_net(std::move(name.error()));
  return ffi::make_str(*name);
}

const ffi::BodyRegistration delete_tap_registration{"delete_tap", &link_name_body<&tolvane::tap::netlink_delete_tap>};
const ffi::BodyRegistration set_link_up_registration{"set_link_up", &link_name_body<&route::netlink_set_link_up>};
const ffi::BodyRegistration flush_addrs_registration{"flush_addrs", &link_name_body<&route::netlink_flush_addrs>};
const ffi::BodyRegistration add_addr_registration{"add_addr", &add_addr_body};
const ffi::BodyRegistration configure_tap_registration{"configure_tap", &configure_tap_body};
const ffi::BodyRegistration prepare_tap_registration{"prepare_tap", &prepare_tap_body};
const ffi::BodyRegistration add_route_registration{"add_route", &add_route_body};
const ffi::BodyRegistration get_default_interface_registration{"get_default_interface", &get_default_interface_body};

}  // namespace
