// The protocol's schema, written once for every side that speaks it: the worker decodes its
// requests with it, the host library encodes them and reads the replies with it, and the
// documentation's check compares docs/protocol.md against its tables. It holds the operation
// table (with the extension that adds each operation), the extensions a controller may ask for,
// every key name, every limit, every error text, and the typed request and reply of every
// operation, with their decoders and encoders. Each request type names its operation and its
// reply type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvane::schema {

// ---------------------------------------------------------------------------------------------
// Extensions: asked for in "open" as "extensions": ["name", ...]; the open reply lists the ones
// granted. Without the member the protocol is exactly the base protocol.

enum class Extension : std::uint8_t {
  recoverable_errors,  // a request that fails its own checks is answered and the worker goes on
  plugin_info,         // names, vendor, product, programs; "select_program"
  state_other_build,   // "load_state" may take a document of another build of the plug-in
  transport,           // "process" carries the transport; the plug-in's time requests answered
  latency,             // latency changes reported in the reply after them
  plugin_events,       // MIDI and parameter changes the plug-in sends; "poll"
  channel_layout,      // up to MAX_LAYOUT_CHANNELS inputs and outputs, plug-ins without outputs
};

struct ExtensionInfo {
  Extension extension;
  std::string_view name;
};

inline constexpr std::array<ExtensionInfo, 7> EXTENSIONS{{
    {Extension::recoverable_errors, "recoverable_errors"},
    {Extension::plugin_info, "plugin_info"},
    {Extension::state_other_build, "state_other_build"},
    {Extension::transport, "transport"},
    {Extension::latency, "latency"},
    {Extension::plugin_events, "plugin_events"},
    {Extension::channel_layout, "channel_layout"},
}};

std::optional<Extension> extension_named(std::string_view name);
std::string_view extension_name(Extension extension);

// The extensions one controller was granted.
class ExtensionSet {
 public:
  constexpr ExtensionSet() = default;
  constexpr bool has(Extension extension) const noexcept { return (bits_ & bit(extension)) != 0; }
  constexpr void add(Extension extension) noexcept { bits_ |= bit(extension); }
  constexpr bool empty() const noexcept { return bits_ == 0; }
  constexpr bool operator==(const ExtensionSet&) const = default;

 private:
  static constexpr std::uint32_t bit(Extension e) { return std::uint32_t{1} << unsigned(e); }
  std::uint32_t bits_ = 0;
};

// What an "open" request asked for. `asked` is false when "extensions" is absent or not an
// array of strings: the reply then carries no "extensions" member at all.
struct ExtensionRequest {
  bool asked = false;
  ExtensionSet granted;
  std::vector<std::string_view> granted_names;  // in the order asked, without repeats
};

ExtensionRequest requested_extensions(const json::Object& open_request);

// ---------------------------------------------------------------------------------------------
// Operations

enum class Operation {
  open,
  close,
  process,
  parameters,
  set_parameter,
  save_state,
  load_state,
  toggle_editor,
  hide_editor,
  select_program,
  poll,
};

enum class SessionRule { must_not_have, needs };

struct OperationInfo {
  std::string_view name;
  Operation operation;
  SessionRule session;
  bool payload;                        // the request may carry audio
  std::optional<Extension> extension;  // exists only when this extension was granted
};

inline constexpr std::array<OperationInfo, 11> OPERATIONS{{
    {"open", Operation::open, SessionRule::must_not_have, false, std::nullopt},
    {"close", Operation::close, SessionRule::needs, false, std::nullopt},
    {"process", Operation::process, SessionRule::needs, true, std::nullopt},
    {"parameters", Operation::parameters, SessionRule::needs, false, std::nullopt},
    {"set_parameter", Operation::set_parameter, SessionRule::needs, false, std::nullopt},
    {"save_state", Operation::save_state, SessionRule::needs, false, std::nullopt},
    {"load_state", Operation::load_state, SessionRule::needs, false, std::nullopt},
    {"toggle_editor", Operation::toggle_editor, SessionRule::needs, false, std::nullopt},
    {"hide_editor", Operation::hide_editor, SessionRule::needs, false, std::nullopt},
    {"select_program", Operation::select_program, SessionRule::needs, false,
     Extension::plugin_info},
    {"poll", Operation::poll, SessionRule::needs, false, Extension::plugin_events},
}};

const OperationInfo& operation_info(Operation operation);
// The operation of that name that exists for a controller with `granted`; none otherwise.
const OperationInfo* find_operation(std::string_view name, ExtensionSet granted);

// ---------------------------------------------------------------------------------------------
// Key names of the envelope and of the members the loop and the library read.

namespace key {
inline constexpr char ID[] = "id";
inline constexpr char VERSION[] = "version";
inline constexpr char OP[] = "op";
inline constexpr char OK[] = "ok";
inline constexpr char RESULT[] = "result";
inline constexpr char ERROR_TEXT[] = "error";
inline constexpr char DIAGNOSTICS[] = "diagnostics";
inline constexpr char EXTENSIONS[] = "extensions";
inline constexpr char RECOVERED[] = "recovered";
// open
inline constexpr char PLUGIN[] = "plugin";
inline constexpr char SAMPLE_RATE[] = "sample_rate";
inline constexpr char BLOCK_SIZE[] = "block_size";
inline constexpr char STARTUP_SECONDS[] = "startup_seconds";
// process
inline constexpr char FRAMES[] = "frames";
inline constexpr char CHANNELS[] = "channels";
inline constexpr char PARAMETERS[] = "parameters";
inline constexpr char MIDI[] = "midi";
inline constexpr char PARAMETER_METADATA[] = "parameter_metadata";
inline constexpr char PARAMETER_INFO[] = "parameter_info";
inline constexpr char PROCESS_SECONDS[] = "process_seconds";
inline constexpr char NON_FINITE_INPUT[] = "non_finite_input";
inline constexpr char REPLACED_SAMPLES[] = "replaced_samples";
// set_parameter
inline constexpr char INDEX[] = "index";
inline constexpr char VALUE[] = "value";
// state
inline constexpr char STATE[] = "state";
inline constexpr char ACCEPT_OTHER_BUILD[] = "accept_other_build";
inline constexpr char UNIQUE_ID[] = "unique_id";
// programs and names
inline constexpr char PROGRAM[] = "program";
inline constexpr char PROGRAM_NAMES[] = "program_names";
inline constexpr char NAME[] = "name";
inline constexpr char VENDOR[] = "vendor";
inline constexpr char PRODUCT[] = "product";
inline constexpr char VENDOR_VERSION[] = "vendor_version";
// the description and a parameter's metadata
inline constexpr char ARCHITECTURE[] = "architecture";
inline constexpr char BINARY_SHA256[] = "binary_sha256";
inline constexpr char INPUTS[] = "inputs";
inline constexpr char OUTPUTS[] = "outputs";
inline constexpr char IS_INSTRUMENT[] = "is_instrument";
inline constexpr char LATENCY_FRAMES[] = "latency_frames";
inline constexpr char NATIVE_EDITOR_SUPPORTED[] = "native_editor_supported";
inline constexpr char PLUGIN_VERSION[] = "plugin_version";
inline constexpr char PROGRAMS[] = "programs";
inline constexpr char STATE_KIND[] = "state_kind";
inline constexpr char DISPLAY[] = "display";
inline constexpr char UNITS[] = "units";
// editor
inline constexpr char EDITOR_OPEN[] = "editor_open";
inline constexpr char EDITOR_ERROR[] = "editor_error";
// transport: "open" may say the render is offline; "process" carries the transport
inline constexpr char OFFLINE[] = "offline";
inline constexpr char TRANSPORT[] = "transport";
inline constexpr char TEMPO[] = "tempo";
inline constexpr char TIME_SIGNATURE[] = "time_signature";
inline constexpr char SAMPLE_POSITION[] = "sample_position";
inline constexpr char PPQ_POSITION[] = "ppq_position";
inline constexpr char BAR_START_PPQ[] = "bar_start_ppq";
inline constexpr char PLAYING[] = "playing";
inline constexpr char RECORDING[] = "recording";
inline constexpr char LOOP[] = "loop";
// latency: LATENCY_FRAMES (the description's key) in every reply after a change
// plugin_events: in the process reply, and in every reply after changes
inline constexpr char MIDI_OUT[] = "midi_out";
inline constexpr char MIDI_OUT_DROPPED[] = "midi_out_dropped";
inline constexpr char PARAMETER_CHANGES[] = "parameter_changes";
inline constexpr char PARAMETER_CHANGES_DROPPED[] = "parameter_changes_dropped";
inline constexpr char KIND[] = "kind";
}  // namespace key

// The kinds of a parameter change the plug-in makes: a gesture's begin and end, and a value.
namespace change_kind {
inline constexpr char BEGIN[] = "begin";
inline constexpr char VALUE[] = "value";
inline constexpr char END[] = "end";
}  // namespace change_kind

// ---------------------------------------------------------------------------------------------
// Limits

inline constexpr double MIN_SAMPLE_RATE = 8000.0;
inline constexpr double MAX_SAMPLE_RATE = 384000.0;
inline constexpr std::uint64_t MAX_BLOCK_SIZE = 8192;
inline constexpr std::size_t MAX_PARAMETERS = 4096;
inline constexpr std::size_t MAX_CHANNELS = 2;
inline constexpr std::size_t MAX_MIDI_EVENTS = 1024;
inline constexpr std::uint8_t MIN_MIDI_STATUS = 0x80;
inline constexpr std::uint8_t MAX_MIDI_DATA = 0x7F;
// With channel_layout: inputs and outputs each.
inline constexpr std::size_t MAX_LAYOUT_CHANNELS = 32;
// A transport's tempo (above 0) and time signature.
inline constexpr double MAX_TEMPO = 10000.0;
inline constexpr std::uint32_t MAX_METER = 256;
// Program names listed in a description: at most this many.
inline constexpr std::size_t MAX_LISTED_PROGRAMS = 4096;

// ---------------------------------------------------------------------------------------------
// Error texts. Texts that carry a system's message are built where the system call fails.

namespace text {
// Envelope, in the order the checks run.
inline constexpr char REQUEST_ID[] = "Invalid VST2 worker request ID";
inline constexpr char BAD_VERSION[] = "Invalid VST2 worker protocol version";
inline constexpr char MISSING_OPERATION[] = "Missing VST2 worker operation";
inline constexpr char PAYLOAD_NOT_ALLOWED[] = "Only process requests accept audio payloads";
inline constexpr char ALREADY_OPEN[] = "Worker already owns a plug-in";
inline constexpr char NOT_OPEN[] = "Worker must be opened first";
inline constexpr char UNKNOWN_OPERATION[] = "Unknown VST2 worker operation";
// Frames.
inline constexpr char MESSAGE_SIZE[] = "Invalid VST2 worker message size";
inline constexpr char CONTROL_NOT_OBJECT[] = "VST2 worker control must be an object";
// "set_parameter" members.
inline constexpr char REQUEST_PARAMETER_INDEX[] = "Invalid parameter index";
inline constexpr char REQUEST_PARAMETER_VALUE[] = "Invalid parameter value";
// Opening.
inline constexpr char EXPECTED_PATH[] = "Expected a Windows VST2 plug-in path";
inline constexpr char EXPECTED_DLL[] = "Expected a Windows VST2 DLL";
inline constexpr char EXPECTED_PE[] = "Expected a Windows PE DLL";
inline constexpr char BITNESS[] = "VST2 DLL and Windows worker bitness must match";
inline constexpr char SAMPLE_RATE[] = "Invalid VST2 sample rate";
inline constexpr char BLOCK_SIZE[] = "Invalid VST2 block size";
inline constexpr char INVALID_EFFECT[] = "DLL did not return a valid VST2 effect";
inline constexpr char NO_DISPATCHER[] = "VST2 plug-in is missing its dispatcher";
inline constexpr char NO_PROCESS_REPLACING[] = "VST2 plug-in is missing processReplacing";
inline constexpr char UNSUPPORTED_COUNTS[] = "Unsupported VST2 channels, parameters, or programs";
// Parameters.
inline constexpr char PARAMETER_INDEX[] = "Invalid VST2 parameter index";
inline constexpr char PARAMETER_UPDATE[] = "Invalid VST2 parameter update";
inline constexpr char PARAMETER_UPDATES[] = "Invalid VST2 parameter updates";
inline constexpr char PARAMETER_VALUE[] = "Invalid VST2 parameter value";
// Processing.
inline constexpr char FRAME_COUNT[] = "Invalid VST2 audio frame count";
inline constexpr char PAYLOAD_SIZE[] = "Invalid VST2 audio payload size";
inline constexpr char NON_FINITE_INPUT[] = "Non-finite input audio";
inline constexpr char MIDI_EVENT_COUNT[] = "Invalid VST2 MIDI event count";
inline constexpr char MIDI_EVENT[] = "Invalid VST2 MIDI event";
inline constexpr char NON_FINITE_OUTPUT[] = "Non-finite plug-in audio";
inline constexpr char NON_FINITE_INPUT_RULE[] = "Invalid VST2 non-finite input rule";
inline constexpr char TRANSPORT[] = "Invalid VST2 transport";
// State documents.
inline constexpr char STATE_INCOMPATIBLE[] = "State is incompatible with this VST2 DLL";
inline constexpr char STATE_KIND[] = "State representation is incompatible with this VST2 DLL";
inline constexpr char STATE_DATA[] = "Invalid or oversized VST2 state chunk";
inline constexpr char STATE_ENCODING[] = "Invalid VST2 state encoding";
inline constexpr char STATE_CHUNK_SIZE[] = "Invalid VST2 state chunk size";
inline constexpr char CHUNK_SCOPE[] = "Invalid VST2 chunk scope";
inline constexpr char PARAMETER_STATE[] = "Invalid VST2 parameter state";
inline constexpr char PROGRAM[] = "Invalid VST2 program";
// Editor.
inline constexpr char NO_EDITOR[] = "This VST2 plug-in has no native editor";
// The start of the text that answers a request during which the plug-in crashed.
inline constexpr char PLUGIN_CRASHED[] = "VST2 plug-in crashed with exception 0x";
}  // namespace text

// With channel_layout, the refusal of a count out of range: "Unsupported VST2 input count 33
// (the limits are 0 to 32)".
std::string unsupported_count(std::string_view what, std::int64_t count, std::int64_t low,
                              std::int64_t high);

// Failures of the plug-in rather than of the request: they end the worker even with
// recoverable_errors, since the plug-in has already seen the request.
bool fails_the_plugin(std::string_view error_text);

// Every fixed error text with the operations that can answer it, for the documentation's check.
struct ErrorTextInfo {
  std::string_view text;
  std::string_view where;  // "envelope", "frame", or the operation
};
std::span<const ErrorTextInfo> error_texts();
// The texts of the frame and envelope checks that have one, in the order the checks run.
std::span<const std::string_view> check_texts();

// ---------------------------------------------------------------------------------------------
// Reading a reply's members for a controller: each read notes the first member that is missing
// or of the wrong kind, as "<what> has no usable \"<key>\"" ("<what> is not an object" when
// the value itself is not one).

class MemberReader {
 public:
  MemberReader(const json::Value& value, std::string_view what);
  const json::Value* get(std::string_view key);
  std::string text(std::string_view key);
  bool flag(std::string_view key);
  std::uint64_t unsigned_number(std::string_view key, std::uint64_t max);
  std::int64_t signed_number(std::string_view key);
  double number(std::string_view key);  // null (a value that was not finite) reads as NaN
  std::expected<void, std::string> checked() const;

 private:
  void note(std::string_view key);
  const json::Object* object_;
  std::string_view what_;
  std::optional<std::string> problem_;
};

// ---------------------------------------------------------------------------------------------
// Typed requests and replies, one pair per operation. Each request names its operation and its
// reply type; `decode` runs the request's own checks (those that need no plug-in), `encode`
// writes the members (the envelope is added by the sender). A check that the operation's fixed
// order puts after one of the session's own is not failed by the decoder: the decoded request
// carries its text (a `const char*`, null when the member passed) for the session to fail with
// at that place.

// One parameter as "parameters" and "parameter_info" describe it.
struct ParameterInfo {
  std::uint64_t index = 0;
  std::string name;
  std::string units;
  std::string display;
  double value = 0;  // the plug-in's float, widened exactly
  json::Value encode() &&;
  static std::expected<ParameterInfo, std::string> decode(const json::Value& value);
};
json::Array encode_parameters(std::vector<ParameterInfo>&& parameters);
// A list of parameter objects; `list` is null when the member is absent.
std::expected<std::vector<ParameterInfo>, std::string> decode_parameters(const json::Value* list);

// What the plug-in-info extension adds to the description.
struct PluginIdentity {
  std::string name;
  std::string vendor;
  std::string product;
  std::int64_t vendor_version = 0;
  std::vector<std::string> program_names;
  std::optional<std::int64_t> program;  // null without programs
};

// The description, the open reply's result.
struct OpenReply {
  std::string architecture;
  std::string binary_sha256;
  std::uint64_t block_size = 0;
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;
  bool is_instrument = false;
  std::uint64_t latency_frames = 0;
  bool native_editor_supported = false;
  std::int64_t plugin_version = 0;
  std::int64_t programs = 0;
  double sample_rate = 0;
  bool chunk_state = false;  // "state_kind": "chunk", else "parameters"
  std::int64_t unique_id = 0;
  std::vector<ParameterInfo> parameters;
  std::optional<PluginIdentity> identity;  // with plugin_info
  std::optional<double> startup_seconds;   // the worker's own, set once the plug-in is open
  // The extensions granted, in the order asked; absent when "open" asked for none.
  std::optional<std::vector<std::string_view>> extensions;
  json::Object encode() &&;
};

struct OpenRequest {
  static constexpr Operation OPERATION = Operation::open;
  using Reply = OpenReply;
  std::optional<std::string> plugin;         // none: not a string (the first check of opening)
  std::optional<double> sample_rate;         // none: not a number; the range is checked later
  std::optional<std::uint64_t> block_size;   // none: not a non-negative integer
  ExtensionRequest extensions;
  bool offline = false;  // read only with transport
  // For a sender: the extensions asked for are `extensions.granted_names` when `asked`.
  json::Object encode() const;
  static OpenRequest decode(const json::Object& request);
};

struct EmptyReply {
  json::Object encode() && { return {}; }
};

// A request with no members of its own.
template <Operation Op, class ReplyType>
struct MemberlessRequest {
  static constexpr Operation OPERATION = Op;
  using Reply = ReplyType;
};

using CloseRequest = MemberlessRequest<Operation::close, EmptyReply>;

// The parameters: the reply of "parameters", and of "load_state" after a load.
struct ParametersReply {
  std::vector<ParameterInfo> parameters;
  json::Object encode() &&;
  static std::expected<ParametersReply, std::string> decode(const json::Value& result);
};

using ParametersRequest = MemberlessRequest<Operation::parameters, ParametersReply>;

struct SetParameterReply {
  double value = 0;  // the value the plug-in reports afterwards; NaN when not finite
  json::Object encode() const;
  static std::expected<SetParameterReply, std::string> decode(const json::Value& result);
};

struct SetParameterRequest {
  static constexpr Operation OPERATION = Operation::set_parameter;
  using Reply = SetParameterReply;
  std::uint64_t index = 0;
  double value = 0;
  json::Object encode() const;
  static std::expected<SetParameterRequest, std::string> decode(const json::Object& request);
};

// The state document is the user's own file: it stays JSON.
struct SaveStateReply {
  json::Value state;
  json::Object encode() &&;
  // Moves the document out of `result`.
  static std::expected<SaveStateReply, std::string> decode(json::Value& result);
};

using SaveStateRequest = MemberlessRequest<Operation::save_state, SaveStateReply>;

struct LoadStateRequest {
  static constexpr Operation OPERATION = Operation::load_state;
  using Reply = ParametersReply;
  json::Value state;                // null when the request has none
  bool accept_other_build = false;  // read only with state_other_build
  json::Object encode() const;
  static LoadStateRequest decode(const json::Object& request, ExtensionSet granted);
};

// Editor failures are reported inside the result, not as an error reply.
struct EditorReply {
  bool open = false;
  std::optional<std::string> error;
  json::Object encode() &&;
  static std::expected<EditorReply, std::string> decode(const json::Value& result);
};

using ToggleEditorRequest = MemberlessRequest<Operation::toggle_editor, EditorReply>;
using HideEditorRequest = MemberlessRequest<Operation::hide_editor, EditorReply>;

struct SelectProgramReply {
  std::int64_t program = 0;  // the program the plug-in reports afterwards
  std::vector<ParameterInfo> parameters;
  json::Object encode() &&;
};

struct SelectProgramRequest {
  static constexpr Operation OPERATION = Operation::select_program;
  using Reply = SelectProgramReply;
  std::uint64_t program = 0;
  json::Object encode() const;
  // The range against the plug-in's program count is the session's check.
  static std::expected<SelectProgramRequest, std::string> decode(const json::Object& request);
};

// The plug-in's reports are all a poll reply carries.
using PollRequest = MemberlessRequest<Operation::poll, EmptyReply>;

// One MIDI event as "midi" and "midi_out" list it: [delta, status, data1, data2].
struct MidiMessage {
  std::int64_t delta = 0;
  std::array<std::uint8_t, 3> bytes{};
};

// A parameter change the plug-in made itself (plugin_events).
struct ParameterChangeReport {
  enum class Kind : std::uint8_t { value, begin, end };
  std::uint64_t index = 0;
  Kind kind = Kind::value;
  double value = 0;  // for Kind::value
};

// What the extensions add to every reply of a session operation after the plug-in did it on its
// own: a latency change (latency), its parameter changes and how many were lost (plugin_events).
struct PluginReports {
  std::optional<std::uint64_t> latency_frames;
  std::span<const ParameterChangeReport> changes;
  std::uint64_t changes_dropped = 0;
  void add_to(json::Object& members) const;
};

// What parameter metadata and the extensions add to a block's reply.
struct ProcessAdditions {
  std::optional<std::uint64_t> replaced_samples;  // the request asked to replace non-finite input
  // With "parameter_metadata" and a parameter due: its description (null when none came back).
  std::optional<std::optional<ParameterInfo>> parameter_info;
  std::span<const MidiMessage> midi_out;  // plugin_events: what the plug-in sent in the block
  std::uint64_t midi_out_dropped = 0;
  PluginReports reports;
};

// The result of a "process" request: the members every block's reply has, and the ones that
// parameter metadata and the extensions add (parameter_info, replaced_samples, midi_out,
// latency_frames, parameter_changes and their dropped counts), gathered as the worker learns
// them.
struct ProcessReply {
  double process_seconds = 0;
  std::uint64_t frames = 0;
  std::uint64_t channels = 0;
  json::Object added;
  // Nothing added: the reply a controller that asked for no extension gets for every block
  // without parameter metadata.
  bool plain() const noexcept { return added.empty(); }
  void add(ProcessAdditions&& additions);
  json::Object encode() &&;
  // A plain reply's encoded result as the JSON writer writes it, appended to `out` straight
  // from the three numbers: no tree.
  void write_plain(std::string& out) const;
};

// What to do with a non-finite input sample (recoverable_errors only): refuse the block, or
// replace the sample by 0 and count it.
enum class NonFiniteInput { refuse, replace };

struct ParameterUpdate {
  std::uint64_t index = 0;
  double value = 0;
};

// A block's "transport" (transport): the members given, each within its limits.
struct TransportChange {
  std::optional<double> tempo;
  std::optional<std::array<std::uint32_t, 2>> time_signature;
  std::optional<double> sample_position;
  std::optional<double> ppq_position;
  std::optional<double> bar_start_ppq;
  std::optional<bool> playing;
  std::optional<bool> recording;
  bool loop_given = false;
  std::optional<std::array<double, 2>> loop;  // null: looping ends
};

// A "process" request. The session checks the members in this order: frames, the payload's
// size, the non-finite rule and the samples, the updates, the transport, the MIDI events.
// Decoded in place, so that a request kept from block to block keeps its lists' capacity and a
// block costs no allocation.
struct ProcessRequest {
  static constexpr Operation OPERATION = Operation::process;
  using Reply = ProcessReply;
  std::optional<std::uint64_t> frames;  // none: not a non-negative integer
  NonFiniteInput non_finite_input = NonFiniteInput::refuse;
  const char* non_finite_input_error = nullptr;
  bool has_updates = false;              // "parameters" is present
  std::vector<ParameterUpdate> updates;  // the well-formed ones before updates_error
  const char* updates_error = nullptr;   // the first malformed element's text, if any
  std::optional<TransportChange> transport;  // with transport, when given
  const char* transport_error = nullptr;
  std::vector<MidiMessage> midi;  // within MAX_MIDI_EVENTS, each within the block
  const char* midi_error = nullptr;
  bool parameter_metadata = false;  // "parameter_metadata": true
  static void decode(const json::Object& request, ExtensionSet granted, ProcessRequest& into);
  // What decode makes of a plain block's request (PlainBlockText): its frame count, nothing
  // else.
  static void decode(std::uint64_t frames, ProcessRequest& into);
};

// A block's request with nothing but audio, in the one text that this system's controllers
// write for it: {"frames":F,"id":I,"op":"process","version":1}, compact, the members in this
// order, both numbers decimal digits without a leading zero, at most 19 of them (so within 64
// bits). The JSON reader, the envelope's checks and ProcessRequest::decode make exactly these
// two numbers of it, so the reader takes them from the text without building the tree; any
// other text is parsed whole.
struct PlainBlockText {
  std::uint64_t id = 0;
  std::uint64_t frames = 0;
  static std::optional<PlainBlockText> parse(std::string_view text) noexcept;
};

// The error reply's "diagnostics", present while a plug-in is open.
struct Diagnostics {
  std::string_view architecture;
  json::Object encode() const;
};

}  // namespace orvane::schema
