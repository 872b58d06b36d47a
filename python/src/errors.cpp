// Failures of the host library and the render engine as the package's Python exceptions.
#include <string_view>

#include "native.hpp"

namespace orvane::python {
namespace {

const char* class_name(const host::Error& error) {
  if (error.kind == host::ErrorKind::timed_out) return "WorkerTimeout";
  if (host::plugin_crashed(error)) return "PluginCrashed";
  return "WorkerError";
}

// The kind as a Python identifier.
const char* kind_id(host::ErrorKind kind) {
  switch (kind) {
    case host::ErrorKind::launch:
      return "launch";
    case host::ErrorKind::refused:
    case host::ErrorKind::crashed:  // told apart by the exception's class, PluginCrashed
      return "refused";
    case host::ErrorKind::timed_out:
      return "timed_out";
    case host::ErrorKind::ended:
      return "ended";
    case host::ErrorKind::protocol:
      return "protocol";
    case host::ErrorKind::usage:
      return "usage";
  }
  return "failed";
}

py::object errors_module() { return py::module_::import("orvane_vst2.errors"); }

[[noreturn]] void raise_instance(const py::object& type, const py::object& instance) {
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

}  // namespace

void raise_worker_error(const host::Error& error) {
  py::object type = errors_module().attr(class_name(error));
  py::object code = py::none(), signal = py::none();
  if (error.exit && error.exit->code) code = py::int_(*error.exit->code);
  if (error.exit && error.exit->signal) signal = py::int_(*error.exit->signal);
  py::object instance =
      type(lenient_str(error.text()), py::arg("message") = lenient_str(error.message),
           py::arg("operation") = error.op, py::arg("kind") = kind_id(error.kind),
           py::arg("exit_code") = code, py::arg("signal") = signal,
           py::arg("stderr") = lenient_str(error.error_output));
  raise_instance(type, instance);
}

void raise_render_error(const std::string& text) {
  py::object type = errors_module().attr("RenderError");
  raise_instance(type, type(lenient_str(text)));
}

py::str lenient_str(std::string_view text) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace orvane::python
