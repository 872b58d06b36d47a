#include "core/schema.hpp"

#include <algorithm>
#include <cmath>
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

MemberReader::MemberReader(const json::Value& value, std::string_view what)
    : object_(value.if_object()), what_(what) {
  if (!object_) problem_ = std::string(what) + " is not an object";
}

const json::Value* MemberReader::get(std::string_view key) {
  const json::Value* found = object_ ? json::find(*object_, key) : nullptr;
  if (!found) note(key);
  return found;
}

std::string MemberReader::text(std::string_view key) {
  const json::Value* value = get(key);
  if (const std::string* text = value ? value->if_string() : nullptr) return *text;
  if (value) note(key);
  return {};
}

bool MemberReader::flag(std::string_view key) {
  const json::Value* value = get(key);
  if (const bool* flag = value ? value->if_bool() : nullptr) return *flag;
  if (value) note(key);
  return false;
}

std::uint64_t MemberReader::unsigned_number(std::string_view key, std::uint64_t max) {
  const json::Value* value = get(key);
  const std::uint64_t* number = value ? value->if_unsigned() : nullptr;
  if (number && *number <= max) return *number;
  if (value) note(key);
  return 0;
}

std::int64_t MemberReader::signed_number(std::string_view key) {
  const json::Value* value = get(key);
  if (const std::int64_t* number = value ? value->if_signed() : nullptr) return *number;
  const std::uint64_t* positive = value ? value->if_unsigned() : nullptr;
  if (positive && *positive <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return static_cast<std::int64_t>(*positive);
  }
  if (value) note(key);
  return 0;
}

double MemberReader::number(std::string_view key) {
  const json::Value* value = get(key);
  if (value && value->is_null()) return std::numeric_limits<double>::quiet_NaN();
  std::optional<double> number = value ? value->number() : std::nullopt;
  if (!number && value) note(key);
  return number.value_or(0);
}

std::expected<void, std::string> MemberReader::checked() const {
  if (problem_) return std::unexpected(*problem_);
  return {};
}

void MemberReader::note(std::string_view key) {
  if (!problem_) problem_ = std::string(what_) + " has no usable \"" + std::string(key) + "\"";
}

std::expected<ParameterInfo, std::string> ParameterInfo::decode(const json::Value& value) {
  MemberReader members(value, "parameter");
  ParameterInfo parameter{.index = members.unsigned_number(key::ID, 0xFFFFFFFF),
                          .name = members.text(key::NAME),
                          .units = members.text(key::UNITS),
                          .display = members.text(key::DISPLAY),
                          .value = members.number(key::VALUE)};
  if (auto ok = members.checked(); !ok) return std::unexpected(ok.error());
  return parameter;
}

std::expected<std::vector<ParameterInfo>, std::string> decode_parameters(const json::Value* list) {
  const json::Array* items = list ? list->if_array() : nullptr;
  if (!items) return std::unexpected(std::string("result has no parameter list"));
  std::vector<ParameterInfo> parameters;
  parameters.reserve(items->size());
  for (const json::Value& item : *items) {
    auto parameter = ParameterInfo::decode(item);
    if (!parameter) return std::unexpected(std::move(parameter.error()));
    parameters.push_back(std::move(*parameter));
  }
  return parameters;
}

std::expected<ParametersReply, std::string> ParametersReply::decode(const json::Value& result) {
  const json::Object* object = result.if_object();
  auto parameters = decode_parameters(object ? json::find(*object, key::PARAMETERS) : nullptr);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  return ParametersReply{std::move(*parameters)};
}

std::expected<SaveStateReply, std::string> SaveStateReply::decode(json::Value& result) {
  json::Object* object = result.if_object();
  auto found = object ? object->find(key::STATE) : json::Object::iterator();
  if (!object || found == object->end()) {
    return std::unexpected(std::string("result has no state document"));
  }
  return SaveStateReply{std::move(found->second)};
}

std::expected<EditorReply, std::string> EditorReply::decode(const json::Value& result) {
  MemberReader members(result, "editor result");
  EditorReply reply{.open = members.flag(key::EDITOR_OPEN), .error = std::nullopt};
  if (auto ok = members.checked(); !ok) return std::unexpected(ok.error());
  if (const json::Value* error = json::find(*result.if_object(), key::EDITOR_ERROR)) {
    const std::string* text = error->if_string();
    if (!text) return std::unexpected(std::string("editor result has no usable \"editor_error\""));
    reply.error = *text;
  }
  return reply;
}

json::Value ParameterInfo::encode() && {
  json::Object object;
  object.emplace(key::DISPLAY, std::move(display));
  object.emplace(key::ID, index);
  object.emplace(key::NAME, std::move(name));
  object.emplace(key::UNITS, std::move(units));
  object.emplace(key::VALUE, value);
  return object;
}

json::Array encode_parameters(std::vector<ParameterInfo>&& parameters) {
  json::Array list;
  list.reserve(parameters.size());
  for (ParameterInfo& parameter : parameters) list.push_back(std::move(parameter).encode());
  return list;
}

json::Object OpenReply::encode() && {
  json::Object members;
  members.emplace(key::ARCHITECTURE, std::move(architecture));
  members.emplace(key::BINARY_SHA256, std::move(binary_sha256));
  members.emplace(key::BLOCK_SIZE, block_size);
  members.emplace(key::INPUTS, inputs);
  members.emplace(key::IS_INSTRUMENT, is_instrument);
  members.emplace(key::LATENCY_FRAMES, latency_frames);
  members.emplace(key::NATIVE_EDITOR_SUPPORTED, native_editor_supported);
  members.emplace(key::OUTPUTS, outputs);
  members.emplace(key::PLUGIN_VERSION, plugin_version);
  members.emplace(key::PROGRAMS, programs);
  members.emplace(key::SAMPLE_RATE, sample_rate);
  members.emplace(key::STATE_KIND, chunk_state ? "chunk" : "parameters");
  members.emplace(key::UNIQUE_ID, unique_id);
  members.emplace(key::PARAMETERS, encode_parameters(std::move(parameters)));
  if (identity) {
    members.emplace(key::NAME, std::move(identity->name));
    members.emplace(key::VENDOR, std::move(identity->vendor));
    members.emplace(key::PRODUCT, std::move(identity->product));
    members.emplace(key::VENDOR_VERSION, identity->vendor_version);
    json::Array names;
    names.reserve(identity->program_names.size());
    for (std::string& name : identity->program_names) names.emplace_back(std::move(name));
    members.emplace(key::PROGRAM_NAMES, std::move(names));
    members.emplace(key::PROGRAM,
                    identity->program ? json::Value(*identity->program) : json::Value());
  }
  if (startup_seconds) members.emplace(key::STARTUP_SECONDS, *startup_seconds);
  if (extensions) {
    json::Array granted;
    for (std::string_view name : *extensions) granted.emplace_back(name);
    members.emplace(key::EXTENSIONS, std::move(granted));
  }
  return members;
}

json::Object OpenRequest::encode() const {
  json::Object members;
  if (block_size) members.emplace(key::BLOCK_SIZE, *block_size);
  if (plugin) members.emplace(key::PLUGIN, *plugin);
  if (sample_rate) members.emplace(key::SAMPLE_RATE, *sample_rate);
  if (extensions.asked) {
    json::Array names;
    for (std::string_view name : extensions.granted_names) names.emplace_back(name);
    members.emplace(key::EXTENSIONS, std::move(names));
  }
  if (offline) members.emplace(key::OFFLINE, true);
  return members;
}

OpenRequest OpenRequest::decode(const json::Object& request) {
  OpenRequest decoded;
  const json::Value* plugin = json::find(request, key::PLUGIN);
  if (plugin != nullptr && plugin->if_string() != nullptr) decoded.plugin = *plugin->if_string();
  if (const json::Value* rate = json::find(request, key::SAMPLE_RATE)) {
    decoded.sample_rate = rate->number();
  }
  const json::Value* block = json::find(request, key::BLOCK_SIZE);
  if (block != nullptr && block->if_unsigned() != nullptr) decoded.block_size = *block->if_unsigned();
  decoded.extensions = requested_extensions(request);
  if (decoded.extensions.granted.has(Extension::transport)) {
    // An offline render: the process level says so to the plug-in.
    const json::Value* offline = json::find(request, key::OFFLINE);
    decoded.offline = offline != nullptr && offline->if_bool() != nullptr && *offline->if_bool();
  }
  return decoded;
}

json::Object ParametersReply::encode() && {
  return single(key::PARAMETERS, encode_parameters(std::move(parameters)));
}

json::Object SaveStateReply::encode() && { return single(key::STATE, std::move(state)); }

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

json::Object EditorReply::encode() && {
  json::Object members = single(key::EDITOR_OPEN, json::Value(open));
  if (error) members.emplace(key::EDITOR_ERROR, std::move(*error));
  return members;
}

json::Object SelectProgramReply::encode() && {
  json::Object members = single(key::PARAMETERS, encode_parameters(std::move(parameters)));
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

void PluginReports::add_to(json::Object& members) const {
  if (latency_frames) members.emplace(key::LATENCY_FRAMES, *latency_frames);
  if (!changes.empty()) {
    json::Array list;
    list.reserve(changes.size());
    for (const ParameterChangeReport& change : changes) {
      json::Object object;
      object.emplace(key::INDEX, change.index);
      switch (change.kind) {
        case ParameterChangeReport::Kind::begin:
          object.emplace(key::KIND, change_kind::BEGIN);
          break;
        case ParameterChangeReport::Kind::end:
          object.emplace(key::KIND, change_kind::END);
          break;
        case ParameterChangeReport::Kind::value:
          object.emplace(key::KIND, change_kind::VALUE);
          object.emplace(key::VALUE, change.value);
          break;
      }
      list.emplace_back(std::move(object));
    }
    members.emplace(key::PARAMETER_CHANGES, std::move(list));
  }
  if (changes_dropped != 0) members.emplace(key::PARAMETER_CHANGES_DROPPED, changes_dropped);
}

namespace {

void add_midi_out(json::Object& members, std::span<const MidiMessage> events,
                  std::uint64_t dropped) {
  if (!events.empty()) {
    json::Array list;
    list.reserve(events.size());
    for (const MidiMessage& event : events) {
      json::Array fields;
      fields.reserve(4);
      fields.emplace_back(event.delta);
      for (std::uint8_t byte : event.bytes) fields.emplace_back(std::uint64_t{byte});
      list.emplace_back(std::move(fields));
    }
    members.emplace(key::MIDI_OUT, std::move(list));
  }
  if (dropped != 0) members.emplace(key::MIDI_OUT_DROPPED, dropped);
}

}  // namespace

void ProcessReply::add(ProcessAdditions&& additions) {
  if (additions.replaced_samples) added.emplace(key::REPLACED_SAMPLES, *additions.replaced_samples);
  if (additions.parameter_info) {
    std::optional<ParameterInfo>& info = *additions.parameter_info;
    added.emplace(key::PARAMETER_INFO, info ? std::move(*info).encode() : json::Value());
  }
  add_midi_out(added, additions.midi_out, additions.midi_out_dropped);
  additions.reports.add_to(added);
}

void ProcessReply::write_plain(std::string& out) const {
  // The members in the order of their keys, as the writer lays out an object.
  out += '{';
  json::write_key(key::CHANNELS, out);
  json::write_unsigned(channels, out);
  out += ',';
  json::write_key(key::FRAMES, out);
  json::write_unsigned(frames, out);
  out += ',';
  json::write_key(key::PROCESS_SECONDS, out);
  json::write_double(process_seconds, out);
  out += '}';
}

json::Object ProcessReply::encode() && {
  json::Object members = std::move(added);
  members.emplace(key::PROCESS_SECONDS, process_seconds);
  members.emplace(key::FRAMES, frames);
  members.emplace(key::CHANNELS, channels);
  return members;
}

namespace {

std::optional<double> finite_number(const json::Value& value) {
  const std::optional<double> number = value.number();
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

bool power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The members of a "transport" object; false on the first one out of its limits.
bool transport_from(const json::Object& members, TransportChange& t) {
  for (const auto& [name, value] : members) {
    if (name == key::TEMPO) {
      const auto tempo = finite_number(value);
      if (!tempo || !(*tempo > 0.0 && *tempo <= MAX_TEMPO)) return false;
      t.tempo = *tempo;
    } else if (name == key::TIME_SIGNATURE) {
      const json::Array* pair = value.if_array();
      if (pair == nullptr || pair->size() != 2) return false;
      const std::uint64_t* numerator = (*pair)[0].if_unsigned();
      const std::uint64_t* denominator = (*pair)[1].if_unsigned();
      if (numerator == nullptr || denominator == nullptr || *numerator < 1 ||
          *numerator > MAX_METER || !power_of_two(*denominator) || *denominator > MAX_METER) {
        return false;
      }
      t.time_signature = {static_cast<std::uint32_t>(*numerator),
                          static_cast<std::uint32_t>(*denominator)};
    } else if (name == key::SAMPLE_POSITION || name == key::PPQ_POSITION ||
               name == key::BAR_START_PPQ) {
      const auto number = finite_number(value);
      if (!number) return false;
      (name == key::SAMPLE_POSITION ? t.sample_position
       : name == key::PPQ_POSITION  ? t.ppq_position
                                    : t.bar_start_ppq) = *number;
    } else if (name == key::PLAYING || name == key::RECORDING) {
      const bool* flag = value.if_bool();
      if (flag == nullptr) return false;
      (name == key::PLAYING ? t.playing : t.recording) = *flag;
    } else if (name == key::LOOP) {
      t.loop_given = true;
      if (value.is_null()) {
        t.loop.reset();
        continue;
      }
      const json::Array* range = value.if_array();
      if (range == nullptr || range->size() != 2) return false;
      const auto start = finite_number((*range)[0]);
      const auto end = finite_number((*range)[1]);
      if (!start || !end || !(*start < *end)) return false;
      t.loop = {*start, *end};
    }
  }
  return true;
}

bool midi_byte_in(const json::Value& value, std::uint64_t low, std::uint64_t high,
                  std::uint8_t& out) noexcept {
  const std::uint64_t* number = value.if_unsigned();
  if (number == nullptr || *number < low || *number > high) return false;
  out = static_cast<std::uint8_t>(*number);
  return true;
}

// One [delta, status, data1, data2] element of a block of `frames`, or false.
bool midi_event_from(const json::Value& element, std::uint64_t frames, MidiMessage& event) {
  const json::Array* fields = element.if_array();
  if (fields == nullptr || fields->size() != 4) return false;
  const std::uint64_t* delta = (*fields)[0].if_unsigned();
  if (delta == nullptr || *delta >= frames) return false;
  event.delta = static_cast<std::int64_t>(*delta);
  return midi_byte_in((*fields)[1], MIN_MIDI_STATUS, 255, event.bytes[0]) &&
         midi_byte_in((*fields)[2], 0, MAX_MIDI_DATA, event.bytes[1]) &&
         midi_byte_in((*fields)[3], 0, MAX_MIDI_DATA, event.bytes[2]);
}

// One [index, value] element: its shape, index and value kinds (not yet the plug-in's range).
const char* update_from(const json::Value& element, ParameterUpdate& update) {
  const json::Array* pair = element.if_array();
  if (pair == nullptr || pair->size() != 2) return text::PARAMETER_UPDATE;
  const std::uint64_t* index = (*pair)[0].if_unsigned();
  if (index == nullptr) return text::PARAMETER_INDEX;
  const std::optional<double> value = (*pair)[1].number();
  if (!value) return text::PARAMETER_VALUE;
  update = {*index, *value};
  return nullptr;
}

}  // namespace

void ProcessRequest::decode(const json::Object& request, ExtensionSet granted,
                            ProcessRequest& into) {
  const json::Value* frames = json::find(request, key::FRAMES);
  into.frames.reset();
  if (frames != nullptr && frames->if_unsigned() != nullptr) into.frames = *frames->if_unsigned();

  into.non_finite_input = NonFiniteInput::refuse;
  into.non_finite_input_error = nullptr;
  const json::Value* rule = granted.has(Extension::recoverable_errors)
                                ? json::find(request, key::NON_FINITE_INPUT)
                                : nullptr;
  if (rule != nullptr) {
    const std::string* name = rule->if_string();
    if (name != nullptr && *name == "replace") {
      into.non_finite_input = NonFiniteInput::replace;
    } else if (name == nullptr || *name != "refuse") {
      into.non_finite_input_error = text::NON_FINITE_INPUT_RULE;
    }
  }

  into.updates.clear();
  into.updates_error = nullptr;
  const json::Value* updates = json::find(request, key::PARAMETERS);
  into.has_updates = updates != nullptr;
  if (updates != nullptr) {
    const json::Array* list = updates->if_array();
    if (list == nullptr) into.updates_error = text::PARAMETER_UPDATES;
    if (list != nullptr) into.updates.reserve(list->size());  // no-op once the capacity is there
    for (std::size_t i = 0; list != nullptr && i < list->size(); ++i) {
      ParameterUpdate update;
      into.updates_error = update_from((*list)[i], update);
      if (into.updates_error != nullptr) break;
      into.updates.push_back(update);
    }
  }

  into.transport.reset();
  into.transport_error = nullptr;
  const json::Value* transport =
      granted.has(Extension::transport) ? json::find(request, key::TRANSPORT) : nullptr;
  if (transport != nullptr) {
    TransportChange change;
    const json::Object* members = transport->if_object();
    if (members == nullptr || !transport_from(*members, change)) {
      into.transport_error = text::TRANSPORT;
    } else {
      into.transport = change;
    }
  }

  into.midi.clear();
  into.midi_error = nullptr;
  if (const json::Value* midi = json::find(request, key::MIDI)) {
    const json::Array* list = midi->if_array();
    if (list == nullptr || list->size() > MAX_MIDI_EVENTS) {
      into.midi_error = text::MIDI_EVENT_COUNT;
    } else {
      into.midi.reserve(list->size());  // within MAX_MIDI_EVENTS
      for (const json::Value& element : *list) {
        MidiMessage event;
        if (!midi_event_from(element, into.frames.value_or(0), event)) {
          into.midi_error = text::MIDI_EVENT;
          break;
        }
        into.midi.push_back(event);
      }
    }
  }

  const json::Value* metadata = json::find(request, key::PARAMETER_METADATA);
  into.parameter_metadata =
      metadata != nullptr && metadata->if_bool() != nullptr && *metadata->if_bool();
}

void ProcessRequest::decode(std::uint64_t frames, ProcessRequest& into) {
  into.frames = frames;
  into.non_finite_input = NonFiniteInput::refuse;
  into.non_finite_input_error = nullptr;
  into.has_updates = false;
  into.updates.clear();
  into.updates_error = nullptr;
  into.transport.reset();
  into.transport_error = nullptr;
  into.midi.clear();
  into.midi_error = nullptr;
  into.parameter_metadata = false;
}

namespace {

// Each takes its piece from the front of `text`, or fails and leaves the rest unspecified.
bool take(std::string_view& text, std::string_view literal) noexcept {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

bool take_key(std::string_view& text, std::string_view name) noexcept {
  return take(text, "\"") && take(text, name) && take(text, "\":");
}

// A number the JSON reader reads as this unsigned integer, when what follows is no part of a
// number: "0", or a digit other than 0 and at most 18 more.
bool take_digits(std::string_view& text, std::uint64_t& value) noexcept {
  constexpr std::size_t MAX_DIGITS = 19;
  std::size_t count = 0;
  value = 0;
  while (count < text.size() && text[count] >= '0' && text[count] <= '9') {
    if (count == MAX_DIGITS) return false;
    value = value * 10 + static_cast<std::uint64_t>(text[count] - '0');
    ++count;
  }
  if (count == 0 || (count > 1 && text[0] == '0')) return false;
  text.remove_prefix(count);
  return true;
}

}  // namespace

std::optional<PlainBlockText> PlainBlockText::parse(std::string_view text) noexcept {
  PlainBlockText plain;
  std::uint64_t version = 0;
  const bool whole =
      take(text, "{") && take_key(text, key::FRAMES) && take_digits(text, plain.frames) &&
      take(text, ",") && take_key(text, key::ID) && take_digits(text, plain.id) &&
      take(text, ",") && take_key(text, key::OP) && take(text, "\"") &&
      take(text, operation_info(Operation::process).name) && take(text, "\",") &&
      take_key(text, key::VERSION) && take_digits(text, version) && take(text, "}") &&
      text.empty();
  if (!whole || version != PROTOCOL_VERSION) return std::nullopt;
  return plain;
}

json::Object Diagnostics::encode() const {
  return single(key::ARCHITECTURE, json::Value(architecture));
}

}  // namespace orvane::schema
