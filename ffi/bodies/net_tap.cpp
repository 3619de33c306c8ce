// create_tap and write_sysctl. Both keep the interpreter lock for the whole
// call, the TAP retry pauses included: their work is short and bounded, and
// callers rely on these calls running one at a time.
#include "net_error.h"
#include "registry.h"
#include "sysctl/write_sysctl.h"
#include "tap/create_tap.h"

namespace ffi {
namespace {

PyResult<PyRef> create_tap_body(PyObject*, const Args<std::string, std::uint32_t>& args) {
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& [name, owner_uid] = *parsed;
  return none_or_os_error(tolvane::tap::create_tap_device(name, owner_uid));
}

PyResult<PyRef> write_sysctl_body(PyObject*, const Args<std::string, std::string>& args) {
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& [key, value] = *parsed;
  return none_or_os_error(tolvane::sysctl::write_sysctl_value(key, value));
}

const BodyRegistration create_tap_registration{"create_tap", &create_tap_body};
const BodyRegistration write_sysctl_registration{"write_sysctl", &write_sysctl_body};

}  // namespace
}  // namespace ffi
