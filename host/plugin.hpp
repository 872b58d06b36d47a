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
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/error.hpp"
#include "host/launch.hpp"
#include "host/waitable.hpp"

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
};

struct MidiEvent {
  std::uint32_t delta = 0;  // frame within the block
  std::uint8_t status = 0;  // 0x80 … 0xFF
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;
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
  Timeout timeout = {};  // for sending this block
};

struct Processed {
  std::uint64_t id = 0;  // the request id, the ticket submit_process returned
  std::uint32_t frames = 0;
  std::uint32_t channels = 0;
  double process_seconds = 0;  // time spent in the worker's processing
  std::optional<Parameter> parameter_info = {};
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
};

class Plugin {
 public:
  // Starts the worker and opens the plug-in at `path` (a path of this system; on Linux it is
  // handed to the worker in Wine's Z: form, see windows_path). A start that ends with exit
  // code 1 before the open reply and with nothing on standard error never became a worker (the
  // Wine loader does that about once in several thousand starts) and is made once more.
  static std::expected<Plugin, Error> open(std::string_view path, double sample_rate,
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

  std::expected<std::vector<Parameter>, Error> parameters(Timeout timeout = {});
  // One "parameters" exchange; a usage error for an index past the last parameter.
  std::expected<Parameter, Error> parameter(std::uint64_t index, Timeout timeout = {});
  // Sets a parameter (an index below the parameter count, a value in 0 … 1) and returns the
  // value the plug-in then reports.
  std::expected<double, Error> set_parameter(std::uint64_t index, double value,
                                             Timeout timeout = {});
  // Selects one of the plug-in's programs and returns the parameters as they then read. Needs
  // the worker's extensions (Options::use_extensions).
  std::expected<std::vector<Parameter>, Error> select_program(std::uint64_t program,
                                                              Timeout timeout = {});

  // Processes one block: one input plane per input channel, one output plane per output
  // channel, each of `frames` samples. Nothing is allocated after the first block unless
  // parameter metadata comes back.
  std::expected<Processed, Error> process(std::span<const float* const> inputs,
                                          std::span<float* const> outputs, std::uint32_t frames,
                                          std::span<const ParameterUpdate> updates = {},
                                          std::span<const MidiEvent> midi = {},
                                          Timeout timeout = {});

  // Sends a block without waiting for its reply; returns its request id. The worker reads one
  // request ahead while it processes, so two blocks in flight keep it busy.
  std::expected<std::uint64_t, Error> submit_process(const Block& block);
  // Waits for the oldest block in flight and writes its output into `outputs`.
  std::expected<Processed, Error> collect(std::span<float* const> outputs, Timeout timeout = {});
  // The same without waiting: empty while the oldest block's reply has not arrived.
  std::expected<std::optional<Processed>, Error> try_collect(std::span<float* const> outputs);
  std::size_t in_flight() const;
  // Readable (POSIX) or signalled (Windows) while reply bytes wait in the pipe, for hosts that
  // wait in an event loop. Replies the library has read already are not signalled: call
  // try_collect until it returns empty before waiting again.
  Waitable waitable() const;

  // The state document; load_state returns the parameters after loading one. With
  // `accept_other_build` (and the worker's extensions), a document saved from another build of
  // the same plug-in (same unique ID, and the same parameter count or chunk kind) loads too.
  std::expected<json::Value, Error> save_state(Timeout timeout = {});
  std::expected<std::vector<Parameter>, Error> load_state(const json::Value& document,
                                                          bool accept_other_build = false,
                                                          Timeout timeout = {});

  std::expected<EditorState, Error> toggle_editor(Timeout timeout = {});
  std::expected<EditorState, Error> hide_editor(Timeout timeout = {});

  // Closes the plug-in and waits for the worker to exit with code 0.
  std::expected<void, Error> close(Timeout timeout = {});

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
  void release() noexcept;
  std::unique_ptr<State> state_;  // null once moved from
};

}  // namespace orvane::host
