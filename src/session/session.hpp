// The one loaded and started plug-in, and every operation the protocol side performs on it.
// All of it runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "editor/editor.hpp"
#include "main/json.hpp"
#include "session/plugin.hpp"
#include "session/vst2.hpp"

namespace orvane {

// The processor architecture the worker is built for.
inline constexpr char WORKER_ARCHITECTURE[] = "x86_64";

// Lower-case hexadecimal SHA-256 of the DLL at `path` (a resolved, absolute path), after
// checking that it is an x86-64 PE file.
std::expected<std::string, std::string> binary_identity(const std::wstring& path);

class Session {
 public:
  // Checks the request and the DLL, hashes, loads, validates and starts the plug-in.
  static std::expected<std::unique_ptr<Session>, std::string> open(const json::Object& request);
  // Closes the editor, stops and closes the plug-in, then unloads the DLL.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::expected<json::Object, std::string> describe();
  std::expected<void, std::string> process(const json::Object& request,
                                           std::span<const std::uint8_t> payload);
  // Every parameter without a list, exactly the listed ones (in list order) with one.
  std::expected<json::Array, std::string> parameter_info(
      std::optional<std::span<const std::uint64_t>> indices = std::nullopt);
  std::expected<void, std::string> set_parameter(std::uint64_t index, double value);
  std::expected<float, std::string> get_parameter(std::uint64_t index);
  std::expected<json::Value, std::string> save_state();
  std::expected<json::Value, std::string> load_state(const json::Value& document);
  // "hide_editor" or "toggle_editor"; editor failures are reported inside the object.
  json::Object editor_command(std::string_view op);
  bool has_editor_window() const;
  void pump_editor();
  static json::Object diagnostics();

  // Released in reverse order after the destructor body has unloaded the DLL.
  Plugin plugin;
  Editor editor;
  std::string title;
  std::string binary_sha256;
  std::vector<float> input_buffer;   // capacity block_size × num_inputs
  std::vector<float> output_buffer;  // capacity block_size × num_outputs
  std::unique_ptr<vst2::Events> event_block;
  std::vector<vst2::MidiEvent> midi_events;  // capacity vst2::EVENTS_CAPACITY
  double sample_rate;
  std::size_t block_size;

 private:
  // Takes a validated, not yet started plug-in and allocates every processing buffer.
  Session(Plugin loaded, std::string title, std::string binary_sha256, double sample_rate,
          std::size_t block_size);
  // The five start calls; nothing after them can fail.
  void start() noexcept;
  std::expected<json::Object, std::string> describe_parameter(std::uint64_t index);
  std::string parameter_text(std::int32_t opcode, std::uint64_t index);
};

}  // namespace orvane
