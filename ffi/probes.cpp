// The capability probes: each group of host helpers reports itself available.
#include "registry.h"

namespace ffi {
namespace {

PyResult<PyRef> available(PyObject*, const Args<>&) { return PyRef::borrow(Py_True); }

const BodyRegistration networking{"has_native_networking", &available};
const BodyRegistration qmp{"has_native_qmp", &available};
const BodyRegistration disk_io{"has_native_disk_io", &available};
const BodyRegistration firecracker_api{"has_native_firecracker_api", &available};

}  // namespace
}  // namespace ffi
