// Preset files for the Python package: the translation of tools/preset between a file's bytes
// and state documents, over the JSON texts the package passes around.
#include "native.hpp"
#include "preset/preset.hpp"

namespace orvane::python {

namespace {

json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  if (!value) throw py::value_error(value.error());
  return std::move(*value);
}

// The state documents (JSON texts) that load the preset file's bytes into the plug-in described.
py::list preset_documents(const py::bytes& data, const std::string& description,
                                          std::int64_t current, bool ignore_id) {
  const std::string_view view = data;
  auto file = preset::read({reinterpret_cast<const std::uint8_t*>(view.data()), view.size()});
  if (!file) throw py::value_error(file.error());
  auto documents = preset::documents_for(*file, preset::target_of(parsed(description)), current, ignore_id);
  if (!documents) throw py::value_error(documents.error());
  py::list texts;
  for (const json::Value& d : *documents) texts.append(json::to_string(d));
  return texts;
}

// The bytes of a program ("fxp") or bank ("fxb") file holding the state document.
py::bytes preset_file(const std::string& document, const std::string& description,
                      const std::string& kind, const std::string& name) {
  if (kind != "fxp" && kind != "fxb") throw py::value_error("not fxp or fxb: " + kind);
  auto file = preset::preset_from(parsed(document), kind == "fxp" ? preset::Kind::program : preset::Kind::bank,
                                  preset::target_of(parsed(description)), name);
  if (!file) throw py::value_error(file.error());
  const auto bytes = preset::write(*file);
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

void bind_preset(py::module_& m) {
  m.def("preset_documents", &preset_documents, py::arg("data"), py::arg("description"),
        py::arg("current"), py::arg("ignore_id"));
  m.def("preset_file", &preset_file, py::arg("document"), py::arg("description"), py::arg("kind"),
        py::arg("name"));
}

}  // namespace orvane::python
