// Presets and the worker's state documents, for one plug-in. A parameter program becomes a
// "parameters" document (with the program it goes to, when the plug-in has programs), a chunk
// a "chunk" document with the scope its file kind says: 1 for a program's chunk, 0 for a bank's.
#include <cmath>

#include "codecs/base64.hpp"
#include "preset.hpp"

namespace orvane::preset {

namespace {

using Failure = std::unexpected<std::string>;

json::Object document_base(const Target& target, const char* kind) {
  return json::Object{{"binary_sha256", target.binary_sha256},
                      {"kind", std::string(kind)},
                      {"version", std::int64_t{1}}};
}

std::expected<json::Value, std::string> values_document(const Program& program,
                                                        const Target& target,
                                                        std::int64_t program_number) {
  if (program.values.size() != target.parameters)
    return Failure("the preset has " + std::to_string(program.values.size()) +
                   " parameter values and the plug-in " + std::to_string(target.parameters) +
                   " parameters");
  json::Array values;
  for (std::size_t i = 0; i < program.values.size(); ++i) {
    const float value = program.values[i];
    if (!(value >= 0.0f && value <= 1.0f))
      return Failure("parameter " + std::to_string(i) + " of the preset is " +
                     std::to_string(value) + ", outside 0 to 1");
    values.emplace_back(static_cast<double>(value));
  }
  json::Object document = document_base(target, "parameters");
  document["values"] = std::move(values);
  document["program"] =
      target.programs > 0 ? json::Value(program_number) : json::Value(nullptr);
  return document;
}

std::int64_t integer(const json::Object& object, std::string_view key) {
  const json::Value* value = json::find(object, key);
  if (value == nullptr) return 0;
  if (const std::int64_t* s = value->if_signed()) return *s;
  if (const std::uint64_t* u = value->if_unsigned()) return static_cast<std::int64_t>(*u);
  return 0;
}

}  // namespace

Target target_of(const json::Value& description) {
  static const json::Object none;
  const json::Object& d = description.if_object() ? *description.if_object() : none;
  const json::Value* sha = json::find(d, "binary_sha256");
  const json::Value* kind = json::find(d, "state_kind");
  const json::Value* parameters = json::find(d, "parameters");
  return {sha && sha->if_string() ? *sha->if_string() : std::string(),
          static_cast<std::int32_t>(integer(d, "unique_id")),
          static_cast<std::int32_t>(integer(d, "plugin_version")),
          parameters && parameters->if_array() ? parameters->if_array()->size() : 0,
          integer(d, "programs"),
          kind && kind->if_string() && *kind->if_string() == "chunk"};
}

std::expected<std::vector<json::Value>, std::string> documents_for(const Preset& preset,
                                                                   const Target& target,
                                                                   std::int64_t current,
                                                                   bool ignore_id) {
  if (preset.unique_id != target.unique_id && !ignore_id)
    return Failure("the preset is for the plug-in with unique ID " + id_text(preset.unique_id) +
                   ", and this plug-in's unique ID is " + id_text(target.unique_id) +
                   " (--ignore-id loads it anyway)");
  std::vector<json::Value> documents;
  if (preset.chunk) {
    if (!target.chunks)
      return Failure("the preset holds a chunk, and this plug-in keeps its state in parameters");
    if (preset.chunk->empty() || preset.chunk->size() > MAX_CHUNK_BYTES)
      return Failure("the preset's chunk of " + std::to_string(preset.chunk->size()) +
                     " bytes is not 1 to " + std::to_string(MAX_CHUNK_BYTES) + " bytes");
    json::Object document = document_base(target, "chunk");
    std::string data;
    base64::encode_append(preset.chunk->data(), preset.chunk->size(), data);
    document["data"] = std::move(data);
    document["scope"] = std::int64_t{preset.kind == Kind::program ? 1 : 0};
    documents.emplace_back(std::move(document));
    return documents;
  }
  if (preset.programs.empty()) return Failure("the preset bank holds no program");
  if (preset.kind == Kind::program || target.programs <= 0 || preset.programs.size() == 1) {
    // A program, or a bank of one (as preset_from writes), goes into the current program;
    // without programs to put them in, a bank's current program is the one that counts.
    std::size_t chosen = 0;
    if (preset.kind == Kind::bank && preset.current_program > 0 &&
        static_cast<std::size_t>(preset.current_program) < preset.programs.size())
      chosen = static_cast<std::size_t>(preset.current_program);
    auto document = values_document(preset.programs[chosen], target, current);
    if (!document) return std::unexpected(document.error());
    documents.push_back(std::move(*document));
    return documents;
  }
  const std::size_t count =
      std::min(preset.programs.size(), static_cast<std::size_t>(target.programs));
  std::int64_t last = preset.current_program;
  if (last < 0 || static_cast<std::size_t>(last) >= count) last = 0;
  for (std::size_t i = 0; i <= count; ++i) {
    // Every program in turn, and the current one again at the end so that it stays selected.
    const std::size_t number = i < count ? i : static_cast<std::size_t>(last);
    if (i < count && number == static_cast<std::size_t>(last)) continue;
    auto document = values_document(preset.programs[number], target,
                                    static_cast<std::int64_t>(number));
    if (!document) return Failure("program " + std::to_string(number) + ": " + document.error());
    documents.push_back(std::move(*document));
  }
  return documents;
}

std::expected<Preset, std::string> preset_from(const json::Value& document, Kind kind,
                                               const Target& target, std::string name) {
  const json::Object* object = document.if_object();
  const json::Value* type = object ? json::find(*object, "kind") : nullptr;
  const std::string* type_text = type ? type->if_string() : nullptr;
  if (type_text == nullptr) return Failure("the state document has no \"kind\"");
  Preset preset;
  preset.kind = kind;
  preset.unique_id = target.unique_id;
  preset.plugin_version = target.plugin_version;
  if (name.size() >= NAME_BYTES) name.resize(NAME_BYTES - 1);
  if (*type_text == "chunk") {
    const json::Value* data = json::find(*object, "data");
    auto bytes = data && data->if_string() ? base64::decode(*data->if_string()) : std::nullopt;
    if (!bytes) return Failure("the state document's chunk is not Base64");
    preset.chunk = std::move(*bytes);
    preset.chunk_name = std::move(name);
    preset.chunk_count = static_cast<std::int32_t>(
        kind == Kind::program ? target.parameters : std::max<std::int64_t>(target.programs, 1));
    return preset;
  }
  const json::Value* values = json::find(*object, "values");
  if (values == nullptr || values->if_array() == nullptr)
    return Failure("the state document has no \"values\"");
  Program program{std::move(name), {}};
  for (const json::Value& value : *values->if_array()) {
    double number;
    if (const double* d = value.if_double()) {
      number = *d;
    } else if (const std::int64_t* s = value.if_signed()) {
      number = static_cast<double>(*s);
    } else if (const std::uint64_t* u = value.if_unsigned()) {
      number = static_cast<double>(*u);
    } else {
      return Failure("a value of the state document is not a number");
    }
    program.values.push_back(static_cast<float>(number));
  }
  preset.programs.push_back(std::move(program));
  return preset;
}

}  // namespace orvane::preset
