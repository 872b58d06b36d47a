#include "state_files.hpp"

#include <filesystem>

#include "render/files.hpp"

namespace orvane::cli {

namespace {

using Failure = std::unexpected<StateFileError>;

Failure file_failure(const std::string& path, const std::string& text) {
  return Failure(StateFileError{std::nullopt, path + ": " + text});
}

std::int64_t program_of(const json::Value& document) {
  const json::Object* object = document.if_object();
  const json::Value* program = object ? json::find(*object, "program") : nullptr;
  if (program == nullptr) return 0;
  if (const std::uint64_t* u = program->if_unsigned()) return static_cast<std::int64_t>(*u);
  if (const std::int64_t* s = program->if_signed()) return *s;
  return 0;
}

}  // namespace

std::expected<StateFormat, std::string> parse_state_format(std::string_view text) {
  if (text == "json") return StateFormat::json;
  if (text == "fxp") return StateFormat::fxp;
  if (text == "fxb") return StateFormat::fxb;
  return std::unexpected("not json, fxp or fxb: " + std::string(text));
}

StateFormat state_format_for(const std::string& path, const std::optional<std::string>& format) {
  if (format) return parse_state_format(*format).value_or(StateFormat::json);
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".fxp") return StateFormat::fxp;
  if (extension == ".fxb") return StateFormat::fxb;
  return StateFormat::json;
}

int report(std::string_view command, const StateFileError& error) {
  if (error.worker) return report(*error.worker);
  return report_failure(command, error.text);
}

std::expected<std::vector<host::Parameter>, StateFileError> load_state_file(
    host::Plugin& plugin, const std::string& path, bool ignore_id, bool accept_other_build) {
  auto text = render::read_document(path, preset::MAX_FILE_BYTES);
  if (!text) return Failure(StateFileError{std::nullopt, text.error()});
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  std::vector<json::Value> documents;
  if (preset::is_preset(bytes)) {
    auto file = preset::read(bytes);
    if (!file) return file_failure(path, file.error());
    const preset::Target target = preset::target_of(plugin.description().raw);
    std::int64_t current = 0;
    if (target.programs > 0 && !file->chunk) {
      // A program goes into the plug-in's current program: the one its state names now.
      auto now = plugin.save_state();
      if (!now) return Failure(StateFileError{std::move(now.error()), {}});
      current = program_of(*now);
    }
    auto translated = preset::documents_for(*file, target, current, ignore_id);
    if (!translated) return file_failure(path, translated.error());
    documents = std::move(*translated);
  } else {
    auto document = json::parse(*text);
    if (!document) return file_failure(path, document.error());
    documents.push_back(std::move(*document));
  }
  std::vector<host::Parameter> parameters;
  for (const json::Value& document : documents) {
    auto loaded = plugin.load_state(document, accept_other_build);
    if (!loaded) return Failure(StateFileError{std::move(loaded.error()), {}});
    parameters = std::move(*loaded);
  }
  return parameters;
}

std::expected<void, StateFileError> save_state_file(host::Plugin& plugin, const std::string& path,
                                                    StateFormat format) {
  auto document = plugin.save_state();
  if (!document) return Failure(StateFileError{std::move(document.error()), {}});
  if (format == StateFormat::json) {
    if (auto written = write_json(path, *document); !written)
      return Failure(StateFileError{std::nullopt, written.error()});
    return {};
  }
  auto file = preset::preset_from(*document,
                                  format == StateFormat::fxp ? preset::Kind::program : preset::Kind::bank,
                                  preset::target_of(plugin.description().raw),
                                  std::filesystem::path(path).stem().string());
  if (!file) return file_failure(path, file.error());
  const auto bytes = preset::write(*file);
  if (auto written = render::write_document(
          path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      !written)
    return Failure(StateFileError{std::nullopt, written.error()});
  return {};
}

}  // namespace orvane::cli
