// The worker as a host sees it: one VST 2 plug-in in a process of its own, driven through typed
// calls. Plugin::open starts the worker (through Wine on Linux), opens the plug-in and returns
// a handle whose calls each exchange one request and reply; submit_process and collect keep
// several audio blocks in flight. Request ids are chosen here and every reply is checked
// against its request.
//
//   auto plugin = orvane::host::Plugin::open("gain.dll", 48000, 512);
//   if (!plugin) return orvane::host::exit_code(plugin.error());
//   const float* in[] = {left_in, right_in};
//   float* out[] = {left_out, right_out};
//   auto block = plugin->process(in, out, 512);
//
// Failures are values of type Error. The library checks every call it can before sending it
// (parameter indices and values, MIDI events, channel and frame counts) and refuses a bad one
// with ErrorKind::usage, leaving the plug-in as it was. With the worker's recoverable errors (on
// unless Options::use_extensions is false) a request the worker refuses leaves it running too
// (Error::recovered); any other failure ends the worker, and a Plugin that failed so answers
// every further call with a usage error, as does a moved-from Plugin. Not thread-safe: one
// thread drives one Plugin; different Plugins are independent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane-vst2/core/json.hpp"
#include "orvane-vst2/core/result.hpp"
#include "orvane-vst2/host/error.hpp"
#include "orvane-vst2/host/launch.hpp"
#include "orvane-vst2/host/waitable.hpp"

namespace orvane::host {

// How long one call may take before the worker is killed; the Options' timeout when empty.
using Timeout = std::optional<std::chrono::milliseconds>;

struct Parameter {
  std::uint64_t index = 0;
  std::string name = {};
  std::string units = {};
  std::string display = {};  // the plug-in's text for the value
  double value = 0;          // normalised, 0 … 1
};

enum class StateKind { parameters, chunk };

// The "open" reply.
struct Description {
  std::string architecture = {};  // the worker's, "x86_64"
  std::string binary_sha256 = {};
  std::int64_t unique_id = 0;
  std::int64_t plugin_version = 0;
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;
  bool is_instrument = false;
  bool native_editor_supported = false;
  std::uint64_t latency_frames = 0;
  std::int64_t programs = 0;
  StateKind state_kind = StateKind::parameters;
  double sample_rate = 0;
  std::uint32_t block_size = 0;
  double startup_seconds = 0;  // loading, starting and describing the plug-in
  std::vector<Parameter> parameters = {};
  // The plug-in's own names and its programs; empty when the worker was not asked for them
  // (Options::use_extensions false).
  std::string name = {};
  std::string vendor = {};
  std::string product = {};
  std::int64_t vendor_version = 0;
  std::vector<std::string> program_names = {};  // the first `programs` (at most 4096)
  std::optional<std::int64_t> program = {};     // the current program, when there are any
  std::vector<std::string> extensions = {};     // the protocol extensions the worker granted
  json::Value raw = {};  // the result object as the worker sent it
};

struct ParameterUpdate {
  std::uint32_t index = 0;
  double value = 0;  // 0 … 1
  // The frame of the block it takes effect at. VST 2 takes parameter changes only between
  // calls, so process() splits the block there; submit_process takes only updates at 0.
  std::uint32_t delta = 0;
};

struct MidiEvent {
  std::uint32_t delta = 0;  // frame within the block
  std::uint8_t status = 0;  // 0x80 … 0xFF
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;
};

// Where the music is for a block: the plug-in's time requests are answered from it (with the
// "transport" extension). A position left empty is derived by the worker: the PPQ position from
// the sample position at the block's tempo, the bar start from the PPQ position and the meter.
struct Transport {
  double tempo = 120;  // beats per minute
  std::uint32_t numerator = 4;
  std::uint32_t denominator = 4;  // a power of two
  double sample_position = 0;     // of the block's first frame
  std::optional<double> ppq_position = {};
  std::optional<double> bar_start_ppq = {};
  bool playing = true;
  bool recording = false;
  std::optional<std::pair<double, double>> loop = {};  // start and end, in PPQ
};

// A parameter change the plug-in made itself: from its editor, or from its processing.
// Gestures (a user's drag) are framed by begin and end.
struct ParameterChange {
  enum class Kind { value, begin, end };
  Kind kind = Kind::value;
  std::uint32_t index = 0;
  double value = 0;  // for Kind::value
  bool operator==(const ParameterChange&) const = default;
};

// One block of input. The planes are copied when the block is submitted: they may be reused as
// soon as submit_process returns.
struct Block {
  std::span<const float* const> inputs = {};      // one plane of `frames` samples per input channel
  std::uint32_t frames = 0;                       // 1 … the block size given to open
  std::span<const ParameterUpdate> updates = {};  // applied in order before the block
  std::span<const MidiEvent> midi = {};
  // Ask for one parameter's metadata with the reply: after a block with updates, the following
  // blocks that ask carry parameters 0, 1, 2, … in turn.
  bool parameter_metadata = false;
  // The block's transport; without one the worker continues the last one it was given.
  const Transport* transport = nullptr;
  Timeout timeout = {};  // for sending this block
};

struct Processed {
  std::uint64_t id = 0;  // the request id, the ticket submit_process returned
  std::uint32_t frames = 0;
  std::uint32_t channels = 0;
  double process_seconds = 0;  // time spent in the worker's processing
  std::optional<Parameter> parameter_info = {};
  // The plug-in's latency when it changed with this block (see Plugin::latency_frames).
  std::optional<std::uint64_t> latency_frames = {};
  // The MIDI the plug-in sent during the block, at its frames; valid until the next call.
  std::span<const MidiEvent> midi_out = {};
};

struct EditorState {
  bool open = false;
  std::string error = {};  // the worker's editor_error text; empty when there was none
};

struct Options {
  // How to start the worker; default_launch() when empty.
  std::optional<Launch> launch = {};
  // Covers a first start of Wine in a new prefix and a slow plug-in constructor.
  std::chrono::milliseconds open_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(20);
  // How long the worker may take to exit after "close", an error reply or the end of its input
  // before it is killed.
  std::chrono::milliseconds exit_timeout = std::chrono::seconds(5);
  // How much of the worker's standard error is kept (the tail).
  std::size_t error_output_limit = 64 * 1024;
  // Ask the worker for its protocol extensions: requests it refuses leave it running, the
  // description names the plug-in and its programs, programs can be selected, and states of
  // another build of the plug-in can be loaded. Off, the worker speaks the base protocol.
  bool use_extensions = true;
  // An offline render: the plug-in is told so when it asks for its process level.
  bool offline = false;
  // How long a wait for a reply polls the reply pipe before it sleeps, on a core of its own.
  // A render with blocks in flight sets it: a reply that finds the controller awake costs the
  // worker no wake-up of a sleeping CPU. Off (0) by default, for hosts that pace in real time.
  std::chrono::microseconds reply_spin{0};
};

class Plugin {
 public:
  // Starts the worker and opens the plug-in at `path` (a path of this system; on Linux it is
  // handed to the worker in Wine's Z: form, see windows_path). A start that ends with exit
  // code 1 before the open reply and with nothing on standard error never became a worker (the
  // Wine loader does that about once in several thousand starts) and is made once more.
  static Result<Plugin, Error> open(std::string_view path, double sample_rate,
                                           std::uint32_t block_size, const Options& options = {});

  // A moved-from Plugin fails every call with a usage error.
  Plugin(Plugin&&) noexcept;
  Plugin& operator=(Plugin&&) noexcept;
  // A worker still running is sent the end of its input, which closes the plug-in, and is
  // killed when it has not exited within Options::exit_timeout; that wait runs on a thread of
  // its own, never on the caller's.
  ~Plugin();

  // An empty description for a moved-from Plugin.
  const Description& description() const;

  Result<std::vector<Parameter>, Error> parameters(Timeout timeout = {});
  // One "parameters" exchange; a usage error for an index past the last parameter.
  Result<Parameter, Error> parameter(std::uint64_t index, Timeout timeout = {});
  // Sets a parameter (an index below the parameter count, a value in 0 … 1) and returns the
  // value the plug-in then reports.
  Result<double, Error> set_parameter(std::uint64_t index, double value,
                                             Timeout timeout = {});
  // Selects one of the plug-in's programs and returns the parameters as they then read. Needs
  // the worker's extensions (Options::use_extensions).
  Result<std::vector<Parameter>, Error> select_program(std::uint64_t program,
                                                              Timeout timeout = {});

  // Processes one block: one input plane per input channel, one output plane per output
  // channel, each of `frames` samples. Nothing is allocated after the first block unless
  // parameter metadata comes back.
  Result<Processed, Error> process(std::span<const float* const> inputs,
                                          std::span<float* const> outputs, std::uint32_t frames,
                                          std::span<const ParameterUpdate> updates = {},
                                          std::span<const MidiEvent> midi = {},
                                          Timeout timeout = {});

  // The same for a whole block (a transport, parameter metadata). Updates inside the block
  // (delta above 0) split it into parts that start where they do, each sent and collected in
  // turn: the plug-in hears each change at its frame. The result covers the whole block (its id
  // the last part's, its MIDI out at frames of the whole block).
  Result<Processed, Error> process(const Block& block, std::span<float* const> outputs);

  // Sends a block without waiting for its reply; returns its request id. The worker reads one
  // request ahead while it processes, so two blocks in flight keep it busy.
  Result<std::uint64_t, Error> submit_process(const Block& block);
  // Waits for the oldest block in flight and writes its output into `outputs`.
  Result<Processed, Error> collect(std::span<float* const> outputs, Timeout timeout = {});
  // The same without waiting: empty while the oldest block's reply has not arrived.
  Result<std::optional<Processed>, Error> try_collect(std::span<float* const> outputs);
  std::size_t in_flight() const;
  // Options::reply_spin from here on, e.g. for the length of an offline render.
  void set_reply_spin(std::chrono::microseconds spin);
  // Readable (POSIX) or signalled (Windows) while reply bytes wait in the pipe, for hosts that
  // wait in an event loop. Replies the library has read already are not signalled: call
  // try_collect until it returns empty before waiting again.
  Waitable waitable() const;

  // The state document; load_state returns the parameters after loading one. With
  // `accept_other_build` (and the worker's extensions), a document saved from another build of
  // the same plug-in (same unique ID, and the same parameter count or chunk kind) loads too.
  Result<json::Value, Error> save_state(Timeout timeout = {});
  Result<std::vector<Parameter>, Error> load_state(const json::Value& document,
                                                          bool accept_other_build = false,
                                                          Timeout timeout = {});

  Result<EditorState, Error> toggle_editor(Timeout timeout = {});
  Result<EditorState, Error> hide_editor(Timeout timeout = {});

  // The plug-in's latency as last reported: the description's, then every change since.
  std::uint64_t latency_frames() const;
  // The parameter changes the plug-in made itself that came with replies so far, oldest first,
  // appended to `out`; the library keeps none of them afterwards. Nothing is allocated when `out`
  // has room. How many the worker lost to a full queue is added to `dropped`.
  void take_parameter_changes(std::vector<ParameterChange>& out, std::uint64_t& dropped);
  // Asks the worker for the changes made since the last reply (while nothing else is sent, for
  // example while the editor is open); then take_parameter_changes. Needs "plugin_events".
  Result<void, Error> poll();

  // Closes the plug-in and waits for the worker to exit with code 0.
  Result<void, Error> close(Timeout timeout = {});

  // Without waiting: how the worker ended, once it has.
  std::optional<Exit> exited();
  // The tail of the worker's standard error so far.
  std::string error_output() const;
  // The worker's process id (of the Wine loader's process on Linux), for a host that tunes its
  // scheduling.
  std::int64_t process_id() const;

 private:
  struct State;
  explicit Plugin(std::unique_ptr<State> state);
  Result<Processed, Error> process_in_parts(const Block& block,
                                                   std::span<float* const> outputs);
  void release() noexcept;
  std::unique_ptr<State> state_;  // null once moved from
};

}  // namespace orvane::host
