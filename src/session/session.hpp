// The one loaded and started plug-in, and every operation the protocol side performs on it.
// Every operation, the drop included, runs on the main thread: the thread that opened the
// plug-in is the only one that calls into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/schema.hpp"
#include "editor/editor.hpp"
#include "vst2/host_services.hpp"
#include "vst2/plugin.hpp"
#include "vst2/vst2.hpp"

namespace orvane {

// The processor architecture the worker is built for.
inline constexpr char WORKER_ARCHITECTURE[] = "x86_64";

// The checked "sample_rate" and "block_size" of an open request.
struct OpenSettings {
  double sample_rate = 0;      // as received, 8000 … 384000
  std::size_t block_size = 0;  // 1 … 8192
  HostFeatures features = {};  // what the controller was granted
};

std::expected<OpenSettings, std::string> open_settings(const json::Object& request);

// What the loop replies after a processed block. `output` points into the session and stays
// valid until the next call that changes the session.
struct ProcessedBlock {
  std::uint64_t frames;
  std::uint64_t channels;
  std::span<const float> output;  // frames × channels samples, channel after channel
  // Non-finite input samples replaced by 0, when the request asked for that.
  std::optional<std::uint64_t> replaced_samples = std::nullopt;
  // With plug-in events granted: the MIDI the plug-in sent during the block.
  std::span<const vst2::MidiEvent> midi_out = {};
  std::uint64_t midi_out_dropped = 0;
};

class Session {
 public:
  // Checks the request and the DLL, hashes, loads, validates and starts the plug-in. Windows
  // only: it loads a DLL.
  static std::expected<std::unique_ptr<Session>, std::string> open(const json::Object& request);
  // The part of opening after the module is loaded: runs the entry point with the host
  // callback, checks the effect record (on failure the module is released without any call
  // into the plug-in), allocates every processing buffer and starts the plug-in.
  static std::expected<std::unique_ptr<Session>, std::string> start(vst2::EntryPoint entry,
                                                                    Library library,
                                                                    std::string title,
                                                                    std::string binary_sha256,
                                                                    OpenSettings settings);
  // Closes the editor, stops and closes the plug-in, then unloads the DLL.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // What the controller was granted at open: with recoverable_errors a failing request leaves
  // the plug-in as it was (every check runs before anything reaches it); plugin_info adds names
  // and programs to the description; state_other_build marks saved documents with the unique ID.
  void set_extensions(schema::ExtensionSet granted) noexcept { extensions_ = granted; }

  std::expected<json::Object, std::string> describe();
  std::expected<ProcessedBlock, std::string> process(const json::Object& request,
                                                     std::span<const std::uint8_t> payload);
  // Every parameter without a list, exactly the listed ones (in list order) with one.
  std::expected<json::Array, std::string> parameter_info(
      std::optional<std::span<const std::uint64_t>> indices = std::nullopt);
  std::expected<void, std::string> set_parameter(std::uint64_t index, double value);
  std::expected<float, std::string> get_parameter(std::uint64_t index);
  std::expected<json::Value, std::string> save_state();
  std::expected<json::Value, std::string> load_state(const json::Value& document,
                                                     bool accept_other_build = false);
  // Selects a program; the reply carries the program now reported and every parameter.
  std::expected<schema::SelectProgramReply, std::string> select_program(std::uint64_t program);
  // Editor failures are reported inside the object, as "editor_error".
  json::Object toggle_editor();
  json::Object hide_editor();
  bool has_editor_window() const noexcept { return editor_.has_window(); }
  void pump_editor();
  static json::Object diagnostics();

  std::size_t parameter_count() const noexcept { return plugin_.num_params; }
  const HostFeatures& features() const noexcept { return features_; }

  // With latency granted: the plug-in's latency when it differs from the one reported last (the
  // description's at first). Read from the live effect record.
  std::optional<std::uint64_t> latency_change() noexcept;
  // With plug-in events granted: the parameter changes the plug-in made since the last call,
  // oldest first, and how many were lost to a full queue. Valid until the next call.
  std::span<const PluginChange> take_plugin_changes(std::uint64_t& dropped) noexcept;

 private:
  Session(LoadedPlugin loaded, std::string title, std::string binary_sha256, OpenSettings settings);
  // The five start calls; nothing after them can fail.
  void start_plugin() noexcept;
  void describe_identity(json::Object& description);
  // Every check of the updates and the MIDI events before any of them reaches the plug-in.
  std::expected<void, std::string> check_updates(const json::Array& updates) const;
  std::expected<void, std::string> apply_updates(const json::Array& updates);
  // The range rule of set_parameter, without the call.
  bool parameter_update_allowed(std::uint64_t index, double value) const noexcept;
  std::expected<void, std::string> check_document_build(const json::Object& document,
                                                        bool accept_other_build) const;
  void mark_build(json::Object& document) const;
  bool atomic_requests() const noexcept {
    return extensions_.has(schema::Extension::recoverable_errors);
  }
  std::expected<void, std::string> load_chunk(const json::Object& document);
  std::expected<void, std::string> load_parameters(const json::Object& document);
  std::expected<json::Object, std::string> describe_parameter(std::uint64_t index);
  // The request's "transport" (with transport granted) checked, then made current for the
  // coming block.
  struct TransportUpdate {
    TransportState next;
    bool changed = false;  // what kVstTransportChanged says
  };
  std::expected<TransportUpdate, std::string> next_transport(const json::Object& request) const;
  void commit_transport(const TransportUpdate& update) noexcept;
  std::uint64_t live_latency() const noexcept;
  // A text the plug-in writes into a zeroed buffer of PARAM_TEXT_BYTES.
  std::string plugin_text(std::int32_t opcode, std::int32_t index);

  // Released in the order the destructor writes out, not in reverse declaration order.
  LoadedPlugin plugin_;
  Editor editor_;
  std::string title_;
  std::string binary_sha256_;
  std::vector<float> input_buffer_;   // capacity block_size × num_inputs
  std::vector<float> output_buffer_;  // capacity block_size × num_outputs
  std::unique_ptr<vst2::Events> event_block_;
  std::vector<vst2::MidiEvent> midi_events_;  // capacity vst2::EVENTS_CAPACITY
  double sample_rate_;
  std::size_t block_size_;
  HostFeatures features_;
  std::vector<float*> input_pointers_;   // one per input channel, at least two (null past the last)
  std::vector<float*> output_pointers_;  // the same for the outputs
  // Host-side state of the granted extensions.
  TransportState transport_;
  std::optional<double> next_position_;  // where the transport continues after the last block
  bool transport_moved_ = true;          // the next block reports a changed transport
  std::vector<vst2::MidiEvent> midi_out_;  // capacity vst2::EVENTS_CAPACITY
  std::uint64_t reported_latency_ = 0;
  std::vector<PluginChange> plugin_changes_;  // capacity CHANGE_QUEUE_CAPACITY
  schema::ExtensionSet extensions_;
};

}  // namespace orvane
