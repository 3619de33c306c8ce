#include "net_error.h"

namespace ffi {

PyFailure to_os_error(tolvane::error::NetError error) {
  // A lazy failure: the OSError object is made only when the frame raises it.
  return PyFailure::make(PyExc_OSError, error.to_text());
}

PyResult<PyRef> none_or_os_error(std::expected<void, tolvane::error::NetError> result) {
  if (!result) return fail_net(std::move(result.error()));
  return PyRef::borrow(Py_None);
}

}  // namespace ffi
