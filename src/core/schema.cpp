#include "core/schema.hpp"

#include <algorithm>
#include <limits>

#include "core/frame.hpp"

namespace orvane::schema {
namespace {

json::Object single(const char* name, json::Value value) {
  json::Object object;  // a braced list would copy the value
  object.emplace(name, std::move(value));
  return object;
}

constexpr ErrorTextInfo ERROR_TEXTS[] = {
    {text::MESSAGE_SIZE, "frame"},
    {text::CONTROL_NOT_OBJECT, "frame"},
    {text::REQUEST_ID, "envelope"},
    {text::BAD_VERSION, "envelope"},
    {text::MISSING_OPERATION, "envelope"},
    {text::PAYLOAD_NOT_ALLOWED, "envelope"},
    {text::ALREADY_OPEN, "envelope"},
    {text::NOT_OPEN, "envelope"},
    {text::UNKNOWN_OPERATION, "envelope"},
    {text::EXPECTED_PATH, "open"},
    {text::EXPECTED_DLL, "open"},
    {text::EXPECTED_PE, "open"},
    {text::BITNESS, "open"},
    {text::SAMPLE_RATE, "open"},
    {text::BLOCK_SIZE, "open"},
    {text::INVALID_EFFECT, "open"},
    {text::NO_DISPATCHER, "open"},
    {text::NO_PROCESS_REPLACING, "open"},
    {text::UNSUPPORTED_COUNTS, "open"},
    {text::REQUEST_PARAMETER_INDEX, "set_parameter"},
    {text::REQUEST_PARAMETER_VALUE, "set_parameter"},
    {text::PARAMETER_INDEX, "open, parameters, set_parameter, process, save_state"},
    {text::PARAMETER_UPDATE, "set_parameter, process, load_state"},
    {text::PARAMETER_UPDATES, "process"},
    {text::PARAMETER_VALUE, "process, load_state"},
    {text::FRAME_COUNT, "process"},
    {text::PAYLOAD_SIZE, "process"},
    {text::NON_FINITE_INPUT, "process"},
    {text::NON_FINITE_INPUT_RULE, "process"},
    {text::MIDI_EVENT_COUNT, "process"},
    {text::MIDI_EVENT, "process"},
    {text::NON_FINITE_OUTPUT, "process"},
    {text::TRANSPORT, "process"},
    {text::STATE_INCOMPATIBLE, "load_state"},
    {text::STATE_KIND, "load_state"},
    {text::STATE_DATA, "load_state"},
    {text::STATE_ENCODING, "load_state"},
    {text::STATE_CHUNK_SIZE, "load_state"},
    {text::CHUNK_SCOPE, "load_state"},
    {text::PARAMETER_STATE, "load_state"},
    {text::PROGRAM, "load_state, select_program"},
    {text::NO_EDITOR, "toggle_editor (inside the result)"},
};

constexpr std::string_view CHECK_TEXTS[] = {
    text::MESSAGE_SIZE, text::CONTROL_NOT_OBJECT,  SHORT_READ_TEXT,
    text::REQUEST_ID,   text::BAD_VERSION,         text::MISSING_OPERATION,
    text::PAYLOAD_NOT_ALLOWED, text::ALREADY_OPEN, text::NOT_OPEN,
    text::UNKNOWN_OPERATION,
};

}  // namespace

std::span<const std::string_view> check_texts() { return CHECK_TEXTS; }

std::optional<Extension> extension_named(std::string_view name) {
  for (const ExtensionInfo& info : EXTENSIONS) {
    if (info.name == name) return info.extension;
  }
  return std::nullopt;
}

std::string_view extension_name(Extension extension) {
  for (const ExtensionInfo& info : EXTENSIONS) {
    if (info.extension == extension) return info.name;
  }
  return {};
}

ExtensionRequest requested_extensions(const json::Object& open_request) {
  ExtensionRequest request;
  const json::Value* member = json::find(open_request, key::EXTENSIONS);
  const json::Array* names = member != nullptr ? member->if_array() : nullptr;
  if (names == nullptr) return request;
  // An element that is not a string makes the whole member count as absent.
  if (!std::ranges::all_of(*names, [](const json::Value& v) { return v.if_string() != nullptr; })) {
    return request;
  }
  request.asked = true;
  for (const json::Value& name : *names) {
    const std::optional<Extension> extension = extension_named(*name.if_string());
    if (!extension || request.granted.has(*extension)) continue;
    request.granted.add(*extension);
    request.granted_names.push_back(extension_name(*extension));
  }
  return request;
}

const OperationInfo& operation_info(Operation operation) {
  for (const OperationInfo& info : OPERATIONS) {
    if (info.operation == operation) return info;
  }
  return OPERATIONS.front();  // every enumerator is in the table
}

const OperationInfo* find_operation(std::string_view name, ExtensionSet granted) {
  for (const OperationInfo& info : OPERATIONS) {
    if (info.name != name) continue;
    if (info.extension && !granted.has(*info.extension)) return nullptr;
    return &info;
  }
  return nullptr;
}

std::span<const ErrorTextInfo> error_texts() { return ERROR_TEXTS; }

std::string unsupported_count(std::string_view what, std::int64_t count, std::int64_t low,
                              std::int64_t high) {
  return "Unsupported VST2 " + std::string(what) + " count " + std::to_string(count) +
         " (the limits are " + std::to_string(low) + " to " + std::to_string(high) + ")";
}

bool fails_the_plugin(std::string_view error_text) {
  return error_text == text::NON_FINITE_OUTPUT;
}

json::Object SetParameterReply::encode() const { return single(key::VALUE, json::Value(value)); }

std::expected<SetParameterReply, std::string> SetParameterReply::decode(const json::Value& result) {
  const json::Object* object = result.if_object();
  const json::Value* value = object != nullptr ? json::find(*object, key::VALUE) : nullptr;
  if (value != nullptr && value->is_null()) {
    return SetParameterReply{std::numeric_limits<double>::quiet_NaN()};
  }
  const std::optional<double> number = value != nullptr ? value->number() : std::nullopt;
  if (!number) return std::unexpected(std::string("set_parameter result has no usable \"value\""));
  return SetParameterReply{*number};
}

json::Object SetParameterRequest::encode() const {
  return json::Object{{key::INDEX, json::Value(index)}, {key::VALUE, json::Value(value)}};
}

std::expected<SetParameterRequest, std::string> SetParameterRequest::decode(
    const json::Object& request) {
  const json::Value* index = json::find(request, key::INDEX);
  if (index == nullptr || index->if_unsigned() == nullptr) {
    return std::unexpected(std::string(text::REQUEST_PARAMETER_INDEX));
  }
  const json::Value* value = json::find(request, key::VALUE);
  const std::optional<double> number = value != nullptr ? value->number() : std::nullopt;
  if (!number) return std::unexpected(std::string(text::REQUEST_PARAMETER_VALUE));
  return SetParameterRequest{*index->if_unsigned(), *number};
}

json::Object ParametersReply::encode() && {
  return single(key::PARAMETERS, json::Value(std::move(parameters)));
}

json::Object LoadStateRequest::encode() const {
  json::Object members = single(key::STATE, state);
  if (accept_other_build) members.emplace(key::ACCEPT_OTHER_BUILD, true);
  return members;
}

LoadStateRequest LoadStateRequest::decode(const json::Object& request, ExtensionSet granted) {
  LoadStateRequest decoded;
  if (const json::Value* state = json::find(request, key::STATE)) decoded.state = *state;
  if (granted.has(Extension::state_other_build)) {
    const json::Value* accept = json::find(request, key::ACCEPT_OTHER_BUILD);
    decoded.accept_other_build = accept != nullptr && accept->if_bool() && *accept->if_bool();
  }
  return decoded;
}

json::Object SelectProgramReply::encode() && {
  json::Object members = single(key::PARAMETERS, json::Value(std::move(parameters)));
  members.emplace(key::PROGRAM, program);
  return members;
}

json::Object SelectProgramRequest::encode() const {
  return single(key::PROGRAM, json::Value(program));
}

std::expected<SelectProgramRequest, std::string> SelectProgramRequest::decode(
    const json::Object& request) {
  const json::Value* program = json::find(request, key::PROGRAM);
  if (program == nullptr || program->if_unsigned() == nullptr) {
    return std::unexpected(std::string(text::PROGRAM));
  }
  return SelectProgramRequest{*program->if_unsigned()};
}

std::expected<NonFiniteInput, std::string> non_finite_input_rule(const json::Object& request,
                                                                 ExtensionSet granted) {
  if (!granted.has(Extension::recoverable_errors)) return NonFiniteInput::refuse;
  const json::Value* rule = json::find(request, key::NON_FINITE_INPUT);
  if (rule == nullptr) return NonFiniteInput::refuse;
  const std::string* name = rule->if_string();
  if (name != nullptr && *name == "refuse") return NonFiniteInput::refuse;
  if (name != nullptr && *name == "replace") return NonFiniteInput::replace;
  return std::unexpected(std::string(text::NON_FINITE_INPUT_RULE));
}

}  // namespace orvane::schema
