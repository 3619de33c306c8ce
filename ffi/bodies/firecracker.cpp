// Python bodies of the Firecracker API client. Both give up the interpreter
// lock for the whole exchange or wait and take it back to build the answer.
#include <optional>
#include <string>

#include "common/panic.h"
#include "failure.h"
#include "firecracker/http.h"
#include "firecracker/wait.h"
#include "py.h"
#include "registry.h"

namespace {

namespace fc = tolvane::firecracker;

// (status, body or None); a result the interpreter cannot build is an
// internal fault, not an API failure.
ffi::PyRef response_tuple(const fc::ApiResponse& response) {
  ffi::PyRef status = ffi::PyRef::steal(PyLong_FromLong(response.status));
  ffi::PyRef body = response.body ? ffi::make_str(*response.body) : ffi::PyRef::borrow(Py_None);
  if (!status || !body) tolvane::panic("cannot build the Firecracker API response");
  ffi::PyRef pair = ffi::PyRef::steal(PyTuple_Pack(2, status.get(), body.get()));
  if (!pair) tolvane::panic("cannot build the Firecracker API response");
  return pair;
}

ffi::PyResult<ffi::PyRef> firecracker_request_body(
    PyObject*, const ffi::Args<std::string, std::string, std::string, std::optional<std::string>, double>& args) {
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto& [socket_path, method, path, body_json, timeout] = *parsed;
  auto response = ffi::allow_threads([&] {
    const std::optional<std::string_view> body =
        body_json ? std::optional<std::string_view>(*body_json) : std::nullopt;
    return fc::unix_http_request(socket_path, method, path, body, timeout);
  });
  if (!response) return ffi::fail(PyExc_OSError, response.error().text());
  return response_tuple(*response);
}

ffi::PyResult<ffi::PyRef> firecracker_wait_for_socket_body(PyObject*, const ffi::Args<std::string, double>& args) {
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto& [socket_path, timeout] = *parsed;
  auto ready = ffi::allow_threads([&] { return fc::wait_for_socket(socket_path, timeout); });
  if (!ready) return ffi::fail(PyExc_OSError, ready.error().text());
  return ffi::PyRef::borrow(Py_None);
}

const ffi::BodyRegistration request_registration{"firecracker_request", &firecracker_request_body};
const ffi::BodyRegistration wait_registration{"firecracker_wait_for_socket", &firecracker_wait_for_socket_body};

}  // namespace
