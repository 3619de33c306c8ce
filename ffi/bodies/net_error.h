// How the networking bodies hand a NetError to Python: always OSError itself
// (never an errno subclass) with the display text as its one argument, so
// that errno and strerror stay None.
#pragma once

#include <expected>

#include "error/net_error.h"
#include "failure.h"

namespace ffi {

PyFailure to_os_error(tolvane::error::NetError error);

inline std::unexpected<PyFailure> fail_net(tolvane::error::NetError error) {
  return std::unexpected(to_os_error(std::move(error)));
}

// None on success, the OSError otherwise: the usual end of a networking body.
PyResult<PyRef> none_or_os_error(std::expected<void, tolvane::error::NetError> result);

}  // namespace ffi
