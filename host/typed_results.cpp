#include "host/typed_results.hpp"

#include <optional>

#include "core/schema.hpp"

namespace orvane::host::detail {
namespace {

namespace key = schema::key;

using Fields = schema::MemberReader;

constexpr std::uint64_t U32 = 0xFFFFFFFF;

Parameter parameter_of(schema::ParameterInfo&& info) {
  return Parameter{.index = info.index,
                   .name = std::move(info.name),
                   .units = std::move(info.units),
                   .display = std::move(info.display),
                   .value = info.value};
}

std::vector<Parameter> parameters_of(std::vector<schema::ParameterInfo>&& decoded) {
  std::vector<Parameter> parameters;
  parameters.reserve(decoded.size());
  for (schema::ParameterInfo& info : decoded) parameters.push_back(parameter_of(std::move(info)));
  return parameters;
}

std::expected<std::vector<Parameter>, std::string> parameter_list(const json::Value* value) {
  auto decoded = schema::decode_parameters(value);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return parameters_of(std::move(*decoded));
}

// A list of strings, or nothing when the member is absent.
std::expected<std::vector<std::string>, std::string> texts(const json::Object& object,
                                                           std::string_view key) {
  std::vector<std::string> out;
  const json::Value* value = json::find(object, key);
  if (value == nullptr) return out;
  const json::Array* list = value->if_array();
  if (list == nullptr) return std::unexpected("description has no usable \"" + std::string(key) + "\"");
  for (const json::Value& item : *list) {
    const std::string* text = item.if_string();
    if (text == nullptr) return std::unexpected("description has no usable \"" + std::string(key) + "\"");
    out.push_back(*text);
  }
  return out;
}

// The members the extensions add, when the worker sent them.
std::expected<void, std::string> identity_from(const json::Value& result, Description& d) {
  const json::Object& object = *result.if_object();
  auto granted = texts(object, key::EXTENSIONS);
  if (!granted) return std::unexpected(granted.error());
  d.extensions = std::move(*granted);
  if (json::find(object, key::NAME) == nullptr) return {};
  Fields fields(result, "description");
  d.name = fields.text(key::NAME);
  d.vendor = fields.text(key::VENDOR);
  d.product = fields.text(key::PRODUCT);
  d.vendor_version = fields.signed_number(key::VENDOR_VERSION);
  if (auto ok = fields.checked(); !ok) return std::unexpected(ok.error());
  auto names = texts(object, key::PROGRAM_NAMES);
  if (!names) return std::unexpected(names.error());
  d.program_names = std::move(*names);
  const json::Value* program = json::find(object, key::PROGRAM);
  if (program != nullptr && !program->is_null()) d.program = fields.signed_number(key::PROGRAM);
  return fields.checked();
}

}  // namespace

std::expected<Description, std::string> description_from(json::Value result) {
  Fields fields(result, "description");
  Description d;
  d.architecture = fields.text(key::ARCHITECTURE);
  d.binary_sha256 = fields.text(key::BINARY_SHA256);
  d.unique_id = fields.signed_number(key::UNIQUE_ID);
  d.plugin_version = fields.signed_number(key::PLUGIN_VERSION);
  d.inputs = static_cast<std::uint32_t>(fields.unsigned_number(key::INPUTS, U32));
  d.outputs = static_cast<std::uint32_t>(fields.unsigned_number(key::OUTPUTS, U32));
  d.is_instrument = fields.flag(key::IS_INSTRUMENT);
  d.native_editor_supported = fields.flag(key::NATIVE_EDITOR_SUPPORTED);
  d.latency_frames = fields.unsigned_number(key::LATENCY_FRAMES, U32);
  d.programs = fields.signed_number(key::PROGRAMS);
  const std::string kind = fields.text(key::STATE_KIND);
  d.sample_rate = fields.number(key::SAMPLE_RATE);
  d.block_size = static_cast<std::uint32_t>(fields.unsigned_number(key::BLOCK_SIZE, U32));
  d.startup_seconds = fields.number(key::STARTUP_SECONDS);
  if (auto ok = fields.checked(); !ok) return std::unexpected(ok.error());
  if (kind != "parameters" && kind != "chunk") {
    return std::unexpected("description has an unknown state_kind \"" + kind + "\"");
  }
  d.state_kind = kind == "chunk" ? StateKind::chunk : StateKind::parameters;
  auto parameters = parameter_list(fields.get(key::PARAMETERS));
  if (!parameters) return std::unexpected(parameters.error());
  d.parameters = std::move(*parameters);
  if (auto extras = identity_from(result, d); !extras) return std::unexpected(extras.error());
  d.raw = std::move(result);
  return d;
}

std::expected<std::vector<Parameter>, std::string> parameters_from(const json::Value& result) {
  auto reply = schema::ParametersReply::decode(result);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return parameters_of(std::move(reply->parameters));
}

std::expected<Parameter, std::string> parameter_from_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected("unreadable parameter_info: " + value.error());
  auto info = schema::ParameterInfo::decode(*value);
  if (!info) return std::unexpected(std::move(info.error()));
  return parameter_of(std::move(*info));
}

std::expected<json::Value, std::string> state_from(json::Value& result) {
  auto reply = schema::SaveStateReply::decode(result);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->state);
}

std::expected<EditorState, std::string> editor_state_from(const json::Value& result) {
  auto reply = schema::EditorReply::decode(result);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return EditorState{.open = reply->open, .error = std::move(reply->error).value_or("")};
}

}  // namespace orvane::host::detail
