#include "host/typed_results.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "core/schema.hpp"

namespace orvane::host::detail {
namespace {

namespace key = schema::key;

// Reads members of one object, remembering the first that is missing or of the wrong kind.
class Fields {
 public:
  Fields(const json::Value& value, std::string_view what)
      : object_(value.if_object()), what_(what) {
    if (!object_) problem_ = std::string(what) + " is not an object";
  }

  const json::Value* get(std::string_view key) {
    const json::Value* found = object_ ? json::find(*object_, key) : nullptr;
    if (!found) note(key);
    return found;
  }
  std::string text(std::string_view key) {
    const json::Value* value = get(key);
    if (const std::string* text = value ? value->if_string() : nullptr) return *text;
    if (value) note(key);
    return {};
  }
  bool flag(std::string_view key) {
    const json::Value* value = get(key);
    if (const bool* flag = value ? value->if_bool() : nullptr) return *flag;
    if (value) note(key);
    return false;
  }
  std::uint64_t unsigned_number(std::string_view key, std::uint64_t max) {
    const json::Value* value = get(key);
    const std::uint64_t* number = value ? value->if_unsigned() : nullptr;
    if (number && *number <= max) return *number;
    if (value) note(key);
    return 0;
  }
  std::int64_t signed_number(std::string_view key) {
    const json::Value* value = get(key);
    if (const std::int64_t* number = value ? value->if_signed() : nullptr) return *number;
    const std::uint64_t* positive = value ? value->if_unsigned() : nullptr;
    if (positive && *positive <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
      return static_cast<std::int64_t>(*positive);
    }
    if (value) note(key);
    return 0;
  }
  // Null (a value that was not finite) reads as NaN.
  double number(std::string_view key) {
    const json::Value* value = get(key);
    if (value && value->is_null()) return std::numeric_limits<double>::quiet_NaN();
    std::optional<double> number = value ? value->number() : std::nullopt;
    if (!number && value) note(key);
    return number.value_or(0);
  }

  std::expected<void, std::string> checked() const {
    if (problem_) return std::unexpected(*problem_);
    return {};
  }

 private:
  void note(std::string_view key) {
    if (!problem_) problem_ = std::string(what_) + " has no usable \"" + std::string(key) + "\"";
  }
  const json::Object* object_;
  std::string_view what_;
  std::optional<std::string> problem_;
};

constexpr std::uint64_t U32 = 0xFFFFFFFF;

std::expected<Parameter, std::string> parameter_from(const json::Value& value) {
  Fields fields(value, "parameter");
  Parameter parameter{.index = fields.unsigned_number(key::ID, U32),
                      .name = fields.text(key::NAME),
                      .units = fields.text(key::UNITS),
                      .display = fields.text(key::DISPLAY),
                      .value = fields.number(key::VALUE)};
  if (auto ok = fields.checked(); !ok) return std::unexpected(ok.error());
  return parameter;
}

std::expected<std::vector<Parameter>, std::string> parameter_list(const json::Value* value) {
  const json::Array* list = value ? value->if_array() : nullptr;
  if (!list) return std::unexpected("result has no parameter list");
  std::vector<Parameter> parameters;
  parameters.reserve(list->size());
  for (const json::Value& item : *list) {
    auto parameter = parameter_from(item);
    if (!parameter) return std::unexpected(parameter.error());
    parameters.push_back(std::move(*parameter));
  }
  return parameters;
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
  const json::Object* object = result.if_object();
  return parameter_list(object ? json::find(*object, key::PARAMETERS) : nullptr);
}

std::expected<Parameter, std::string> parameter_from_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected("unreadable parameter_info: " + value.error());
  return parameter_from(*value);
}

std::expected<double, std::string> parameter_value_from(const json::Value& result) {
  Fields fields(result, "set_parameter result");
  const double value = fields.number(key::VALUE);
  if (auto ok = fields.checked(); !ok) return std::unexpected(ok.error());
  return value;
}

std::expected<json::Value, std::string> state_from(json::Value& result) {
  json::Object* object = result.if_object();
  auto found = object ? object->find(key::STATE) : json::Object::iterator();
  if (!object || found == object->end()) return std::unexpected("result has no state document");
  return std::move(found->second);
}

std::expected<EditorState, std::string> editor_state_from(const json::Value& result) {
  Fields fields(result, "editor result");
  EditorState state{.open = fields.flag(key::EDITOR_OPEN)};
  if (auto ok = fields.checked(); !ok) return std::unexpected(ok.error());
  const json::Object* object = result.if_object();
  if (const json::Value* error = json::find(*object, key::EDITOR_ERROR)) {
    const std::string* text = error->if_string();
    if (!text) return std::unexpected("editor result has no usable \"editor_error\"");
    state.error = *text;
  }
  return state;
}

}  // namespace orvane::host::detail
