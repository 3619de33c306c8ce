// The class _QmpClient: its native state, construction and deallocation, and
// the bodies of its methods. Each method converts its arguments with the
// interpreter lock held, then gives the lock up and waits for the client's
// own mutex, so that other Python threads run while QMP traffic blocks; the
// mutex is always released before the interpreter lock is taken back.
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "frame.h"
#include "process_values.h"
#include "qmp/client_state.h"
#include "qmp/jobs.h"
#include "registry.h"

namespace ffi {
namespace {

using tolvane::qmp::ClientState;
using tolvane::qmp::Json;
using tolvane::qmp::QmpConnection;
using tolvane::qmp::QmpError;

struct QmpClientObject {
  PyObject_HEAD
  ClientState* state;  // owned; made by __new__, freed by deallocation
};

PyFailure to_runtime_error(const QmpError& error) {
  return PyFailure::make(PyExc_RuntimeError, error.to_json_text());
}

// The interpreter lets a class statement derive from the class although its
// type lacks Py_TPFLAGS_BASETYPE, and a second built-in base then gives the
// instances that base's layout; such an object is never read as a client.
constexpr const char* not_a_base_text = "type '_ffi._QmpClient' is not an acceptable base type";

PyObject* refuse_subclass(PyObject*, PyObject*, PyObject*) {
  return guarded([]() -> PyResult<PyRef> { return fail(PyExc_TypeError, not_a_base_text); });
}

PyResult<ClientState*> borrow_client(PyObject* self) {
  PyTypeObject* type = qmp_client_type();
  if (type == nullptr || self == nullptr || !PyObject_TypeCheck(self, type)) {
    return std::unexpected(not_an_instance(self, qmp_client_class_name));
  }
  if (Py_TYPE(self) != type) return fail(PyExc_TypeError, not_a_base_text);
  // object.__new__(_QmpClient) makes an instance that never went through __new__.
  ClientState* state = reinterpret_cast<QmpClientObject*>(self)->state;
  if (state == nullptr) return fail(PyExc_TypeError, "_QmpClient object was not created by _QmpClient()");
  return state;
}

template <class T>
PyResult<PyRef> to_python(std::expected<T, QmpError> outcome) {
  if (!outcome) return std::unexpected(to_runtime_error(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return PyRef::borrow(Py_None);
  } else {
    return make_str(*outcome);
  }
}

std::expected<void, QmpError> discard(std::expected<Json, QmpError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// Without the interpreter lock and under the client's mutex; the guard is
// gone before the interpreter lock is taken back, also when unwinding.
template <class Core>
auto run_locked(ClientState& state, Core&& core) {
  using Outcome = std::invoke_result_t<Core&, QmpConnection&>;
  return allow_threads([&]() -> Outcome {
    auto guard = state.lock_connection();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return core(**guard);
  });
}

// The common pattern: borrow, convert in order, then the core as above.
template <class... Params, class Core>
PyResult<PyRef> locked_method(PyObject* self, const Args<Params...>& args, Core core) {
  auto client = borrow_client(self);
  if (!client) return std::unexpected(std::move(client.error()));
  if constexpr (sizeof...(Params) == 0) {
    return to_python(run_locked(**client, core));
  } else {
    auto parsed = args.convert();
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return to_python(run_locked(**client, [&](QmpConnection& connection) {
      return std::apply([&](auto&... values) { return core(connection, values...); }, *parsed);
    }));
  }
}

// The interpreter hands __new__ whatever type its caller names, without the
// subtype check that would refuse `_QmpClient.__new__(list, path)`; an object
// of another type is too small for the client's state.
PyResult<void> check_new_type(PyObject* requested) {
  PyTypeObject* own = qmp_client_type();
  if (requested == reinterpret_cast<PyObject*>(own)) return {};
  if (!PyType_Check(requested)) {
    return fail(PyExc_TypeError,
                fmt::format("_QmpClient.__new__(X): X is not a type object ({})", Py_TYPE(requested)->tp_name));
  }
  auto* type = reinterpret_cast<PyTypeObject*>(requested);
  if (own != nullptr && PyType_IsSubtype(type, own)) return fail(PyExc_TypeError, not_a_base_text);
  return fail(PyExc_TypeError,
              fmt::format("_QmpClient.__new__({0}): {0} is not a subtype of _QmpClient", type->tp_name));
}

PyResult<PyRef> new_body(PyObject* type, const Args<std::string>& args) {
  if (auto checked = check_new_type(type); !checked) return std::unexpected(std::move(checked.error()));
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto state = std::make_unique<ClientState>(std::move(std::get<0>(*parsed)));
  newfunc base_new = PyBaseObject_Type.tp_new;
  if (base_new == nullptr) return fail(PyExc_TypeError, "base type without tp_new");
  PyRef empty = PyRef::steal(PyTuple_New(0));
  if (!empty) return fail_pending();
  PyRef object = PyRef::steal(base_new(reinterpret_cast<PyTypeObject*>(type), empty.get(), nullptr));
  if (!object) return fail_pending();
  reinterpret_cast<QmpClientObject*>(object.get())->state = state.release();
  return object;
}

// Closes whatever is open, whatever state the mutex is in: nobody else can
// hold a reference any more.
void client_dealloc(PyObject* self) {
  if (Py_TYPE(self) == qmp_client_type()) {
    delete std::exchange(reinterpret_cast<QmpClientObject*>(self)->state, nullptr);
  }
  Py_TYPE(self)->tp_free(self);
}

PyResult<PyRef> connect_body(PyObject* self, const Args<double, double>& args) {
  return locked_method(self, args, [](QmpConnection& connection, double timeout, double read_timeout) {
    return connection.connect(timeout, read_timeout);
  });
}

PyResult<PyRef> execute_body(PyObject* self, const Args<std::string, std::optional<std::string>>& args) {
  auto client = borrow_client(self);
  if (!client) return std::unexpected(std::move(client.error()));
  auto parsed = args.convert();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& [command, arguments_json] = *parsed;
  std::optional<Json> arguments;
  if (arguments_json) {
    // Parsed before the interpreter lock is given up; a bad text is reported
    // without touching the connection.
    auto value = tolvane::qmp::parse_json(*arguments_json);
    if (!value) {
      // The mutex may be held by a call that blocks for its whole timeout.
      std::string socket_path = allow_threads([&] { return (**client).socket_path_unless_poisoned(); });
      return std::unexpected(to_runtime_error(QmpError::Protocol{std::move(socket_path), std::move(value.error())}));
    }
    arguments = std::move(*value);
  }
  return to_python(run_locked(**client, [&](QmpConnection& connection) {
    return connection.execute_text(command, arguments ? &*arguments : nullptr);
  }));
}

template <const char* Command>
PyResult<PyRef> plain_command_body(PyObject* self, const Args<>& args) {
  return locked_method(self, args,
                         [](QmpConnection& connection) { return discard(connection.execute(Command, nullptr)); });
}

constexpr char stop_command[] = "stop";
constexpr char cont_command[] = "cont";

template <const char* Command>
PyResult<PyRef> snapshot_with_state_body(PyObject* self, const Args<std::string, std::string, std::string, std::vector<std::string>>& args) {
  return locked_method(
      self, args,
      [](QmpConnection& connection, const std::string& job_id, const std::string& tag, const std::string& vmstate,
         const std::vector<std::string>& devices) {
        const Json arguments = {{"devices", devices}, {"job-id", job_id}, {"tag", tag}, {"vmstate", vmstate}};
        return discard(connection.execute(Command, &arguments));
      });
}

constexpr char snapshot_save_command[] = "snapshot-save";
constexpr char snapshot_load_command[] = "snapshot-load";

PyResult<PyRef> snapshot_delete_body(PyObject* self, const Args<std::string, std::string, std::vector<std::string>>& args) {
  return locked_method(
      self, args,
      [](QmpConnection& connection, const std::string& job_id, const std::string& tag,
         const std::vector<std::string>& devices) {
        const Json arguments = {{"devices", devices}, {"job-id", job_id}, {"tag", tag}};
        return discard(connection.execute("snapshot-delete", &arguments));
      });
}

template <const char* Command>
PyResult<PyRef> blockdev_snapshot_body(PyObject* self, const Args<std::string, std::string>& args) {
  return locked_method(
      self, args, [](QmpConnection& connection, const std::string& device, const std::string& name) {
        const Json arguments = {{"device", device}, {"name", name}};
        return discard(connection.execute(Command, &arguments));
      });
}

constexpr char blockdev_snapshot_command[] = "blockdev-snapshot-internal-sync";
constexpr char blockdev_snapshot_delete_command[] = "blockdev-snapshot-delete-internal-sync";

PyResult<PyRef> query_jobs_body(PyObject* self, const Args<>& args) {
  return locked_method(self, args, [](QmpConnection& connection) -> std::expected<std::string, QmpError> {
    auto jobs = tolvane::qmp::query_jobs(connection);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    return tolvane::qmp::jobs_to_json(*jobs);
  });
}

PyResult<PyRef> dismiss_job_body(PyObject* self, const Args<std::string>& args) {
  return locked_method(self, args, [](QmpConnection& connection, const std::string& job_id) {
    return tolvane::qmp::dismiss_job(connection, job_id);
  });
}

PyResult<PyRef> wait_for_job_body(PyObject* self, const Args<std::string, double, double>& args) {
  return locked_method(
      self, args, [](QmpConnection& connection, const std::string& job_id, double timeout, double poll_interval) {
        return tolvane::qmp::wait_for_job(connection, job_id, timeout, poll_interval);
      });
}

PyResult<PyRef> close_body(PyObject* self, const Args<>& args) {
  return locked_method(self, args, [](QmpConnection& connection) -> std::expected<void, QmpError> {
    connection.disconnect();
    return {};
  });
}

const ClassRegistration qmp_client_class{ClassHooks{sizeof(QmpClientObject), &client_dealloc, &refuse_subclass}};
const BodyRegistration new_registration{"_QmpClient.__new__", &new_body};
const BodyRegistration connect_registration{"_QmpClient.connect", &connect_body};
const BodyRegistration execute_registration{"_QmpClient.execute", &execute_body};
const BodyRegistration stop_vm_registration{"_QmpClient.stop_vm", &plain_command_body<stop_command>};
const BodyRegistration cont_registration{"_QmpClient.cont", &plain_command_body<cont_command>};
const BodyRegistration snapshot_save_registration{"_QmpClient.snapshot_save",
                                                  &snapshot_with_state_body<snapshot_save_command>};
const BodyRegistration snapshot_load_registration{"_QmpClient.snapshot_load",
                                                  &snapshot_with_state_body<snapshot_load_command>};
const BodyRegistration snapshot_delete_registration{"_QmpClient.snapshot_delete", &snapshot_delete_body};
const BodyRegistration blockdev_snapshot_registration{"_QmpClient.blockdev_snapshot_internal_sync",
                                                      &blockdev_snapshot_body<blockdev_snapshot_command>};
const BodyRegistration blockdev_snapshot_delete_registration{
    "_QmpClient.blockdev_snapshot_delete_internal_sync", &blockdev_snapshot_body<blockdev_snapshot_delete_command>};
const BodyRegistration query_jobs_registration{"_QmpClient.query_jobs", &query_jobs_body};
const BodyRegistration dismiss_job_registration{"_QmpClient.dismiss_job", &dismiss_job_body};
const BodyRegistration wait_for_job_registration{"_QmpClient.wait_for_job", &wait_for_job_body};
const BodyRegistration close_registration{"_QmpClient.close", &close_body};

}  // namespace
}  // namespace ffi
