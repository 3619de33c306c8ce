// The module definition and its exec step.
#include <array>

#include <fmt/format.h>

#include "common/panic.h"
#include "frame.h"
#include "log_bridge.h"
#include "process_values.h"
#include "registry.h"

namespace ffi {
namespace {

constexpr int fast_function_flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;  // 0xA2
constexpr int noargs_function_flags = METH_NOARGS | METH_STATIC;                    // 0x24
constexpr int fast_method_flags = METH_FASTCALL | METH_KEYWORDS;                    // 0x82
constexpr int noargs_method_flags = METH_NOARGS;                                    // 0x04

PyMethodDef method_record(std::size_t index, bool module_function) {
  const Callable& callable = callables[index];
  const bool noargs = callable.kind == Kind::noargs;
  const int flags = module_function ? (noargs ? noargs_function_flags : fast_function_flags)
                                    : (noargs ? noargs_method_flags : fast_method_flags);
  return {callable.name.data(), entry_point(index), flags, callable.doc};
}

// Method records must outlive the function objects made from them. The
// initialiser runs no Python, so its guard never waits on a thread that gave
// the interpreter lock away.
const std::array<PyMethodDef, module_function_count>& function_records() {
  static const auto records = [] {
    std::array<PyMethodDef, module_function_count> table{};
    for (std::size_t i = 0; i < module_function_count; ++i) table[i] = method_record(i, true);
    return table;
  }();
  return records;
}

PyResult<std::string> str_value(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::unexpected(not_an_instance(object, "str"));
  return display(object);
}

PyResult<PyRef> all_list(PyObject* module) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (all) {
    if (!PyList_Check(all.get())) return std::unexpected(not_an_instance(all.get(), "list"));
    return all;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail_pending();
  PyErr_Clear();
  all = PyRef::steal(PyList_New(0));
  if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fail_pending();
  return all;
}

// Adds `object` as the module's attribute `name` and appends `name` to `__all__`.
PyResult<void> add_named(PyObject* module, PyObject* name, PyObject* object) {
  auto all = all_list(module);
  if (!all) return std::unexpected(std::move(all.error()));
  if (PyList_Append(all->get(), name) < 0) {
    tolvane::panic(fmt::format("could not append __name__ to __all__: {}", PyFailure::fetch().describe()));
  }
  if (PyObject_SetAttr(module, name, object) < 0) return fail_pending();
  return {};
}

PyResult<void> add_function(PyObject* module, std::size_t index) {
  PyObject* dict = PyModule_GetDict(module);
  PyObject* module_name = dict == nullptr ? nullptr : PyDict_GetItemString(dict, "__name__");
  if (module_name == nullptr) return fail(PyExc_AttributeError, "__name__");
  if (auto checked = str_value(module_name); !checked) return std::unexpected(std::move(checked.error()));

  auto* record = const_cast<PyMethodDef*>(&function_records()[index]);
  PyRef function = PyRef::steal(PyCMethod_New(record, module, module_name, nullptr));
  if (!function) return fail_pending();
  PyRef function_name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!function_name) return fail_pending();
  if (auto checked = str_value(function_name.get()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return add_named(module, function_name.get(), function.get());
}

// The type object keeps pointing at its method table, which must outlive it:
// the methods of the table, __init_subclass__, and the end marker.
std::array<PyMethodDef, callable_count - first_method_index + 2> class_methods{};

// The class's type object, made by the first exec of the process that gets
// here and kept for the rest of it.
PyResult<PyTypeObject*> make_qmp_client_type(const ClassHooks& hooks) {
  if (PyTypeObject* made = qmp_client_type()) return made;
  std::size_t count = 0;
  for (std::size_t i = first_method_index; i < callable_count; ++i) {
    if (registered_body(i) != nullptr) class_methods[count++] = method_record(i, false);
  }
  const auto init_subclass = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hooks.init_subclass));
  class_methods[count++] = {"__init_subclass__", init_subclass, METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr};
  class_methods[count] = {nullptr, nullptr, 0, nullptr};
  std::array<PyType_Slot, 5> slots = {{{Py_tp_doc, const_cast<char*>(callables[constructor_index].doc)},
                                       {Py_tp_new, reinterpret_cast<void*>(&constructor_entry)},
                                       {Py_tp_dealloc, reinterpret_cast<void*>(hooks.dealloc)},
                                       {Py_tp_methods, class_methods.data()},
                                       {0, nullptr}}};
  PyType_Spec spec = {"builtins._QmpClient", static_cast<int>(hooks.basicsize), 0, Py_TPFLAGS_DEFAULT,
                      slots.data()};
  PyRef type = PyRef::steal(PyType_FromSpec(&spec));
  if (!type) return fail_pending();
  return keep_qmp_client_type(std::move(type));
}

PyResult<void> add_qmp_client_class(PyObject* module) {
  const auto& hooks = registered_class();
  if (!hooks) return {};
  auto type = make_qmp_client_type(*hooks);
  if (!type) return std::unexpected(std::move(type.error()));
  PyRef name = make_str(qmp_client_class_name);
  return add_named(module, name.get(), reinterpret_cast<PyObject*>(*type));
}

PyResult<PyRef> exec_steps(PyObject* module) {
  if (module == nullptr) return fail_pending();
  if (!PyModule_Check(module)) return std::unexpected(not_an_instance(module, "module"));
  if (auto made = make_process_values(); !made) return std::unexpected(std::move(made.error()));
  install_log_bridge();
  for (std::size_t i = 0; i < module_function_count; ++i) {
    if (registered_body(i) == nullptr) continue;
    if (auto added = add_function(module, i); !added) return std::unexpected(std::move(added.error()));
  }
  if (auto added = add_qmp_client_class(module); !added) return std::unexpected(std::move(added.error()));
  return PyRef::borrow(Py_None);
}

int module_exec(PyObject* module) {
  PyObject* result = guarded([module] { return exec_steps(module); });
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

std::array<PyModuleDef_Slot, 2> module_slots = {{{Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
                                                  {0, nullptr}}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ffi",
    "Private Python extension module. Public Python code lives in wrapper modules.",
    0,
    nullptr,
    module_slots.data(),
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace ffi

PyMODINIT_FUNC PyInit__ffi() { return PyModuleDef_Init(&ffi::module_def); }
