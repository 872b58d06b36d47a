// What an LV2 bundle of a bridged plug-in holds besides its Turtle files: the bridge's own
// settings file (which DLL, its SHA-256, how the worker starts, the port layout the
// description announced), and the port numbering both sides derive from that layout. The
// `orvane-vst2 lv2` command writes it; the bridge library reads it when the host loads the
// bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace orvane::lv2 {

inline constexpr std::string_view CONFIG_FILE = "bridge.json";
inline constexpr std::string_view MANIFEST_FILE = "manifest.ttl";
inline constexpr std::string_view DESCRIPTION_FILE = "plugin.ttl";
inline constexpr std::string_view LIBRARY_FILE = "orvane-vst2-lv2.so";
// Every bundle the command writes is named orvane-<file stem>-<unique id>.lv2.
inline constexpr std::string_view BUNDLE_PREFIX = "orvane-";
inline constexpr std::string_view BUNDLE_SUFFIX = ".lv2";
// Plug-in URIs: urn:orvane-vst2:<unique id, 8 hex digits>:<file name, percent-encoded>.
inline constexpr std::string_view URI_PREFIX = "urn:orvane-vst2:";
// The state document under this key; the one editor UI that every bundle names.
inline constexpr std::string_view STATE_KEY = "urn:orvane-vst2:state";
inline constexpr std::string_view UI_URI = "urn:orvane-vst2:editor";
// Format 2: the events input on every plug-in and the MIDI output.
inline constexpr std::uint64_t CONFIG_FORMAT = 2;
// A settings file is a few kilobytes; anything past this is not one.
inline constexpr std::size_t MAX_CONFIG_BYTES = 1u << 20;
// A missed reply deadline by default; the bundle may set its own.
inline constexpr std::uint32_t DEFAULT_DEADLINE_MS = 1000;
// The worker hosts plug-ins of at most 32 inputs and 32 outputs.
inline constexpr std::uint32_t MAX_CHANNELS = 32;
inline constexpr std::uint32_t MAX_CONTROLS = 4096;

// The ports in the order of their indices: audio inputs, audio outputs, the events input (the
// host's time:Position, and MIDI when the plug-in takes it), the MIDI output (when the plug-in
// sends MIDI), one control input per parameter, the latency output.
struct PortLayout {
  std::uint32_t audio_inputs = 0;
  std::uint32_t audio_outputs = 0;
  bool midi_input = false;
  bool midi_output = false;
  std::uint32_t controls = 0;

  std::uint32_t audio_input(std::uint32_t channel) const { return channel; }
  std::uint32_t audio_output(std::uint32_t channel) const { return audio_inputs + channel; }
  std::uint32_t events_in() const { return audio_inputs + audio_outputs; }
  std::uint32_t midi_out() const { return events_in() + 1; }
  std::uint32_t control(std::uint32_t parameter) const {
    return events_in() + 1 + (midi_output ? 1 : 0) + parameter;
  }
  std::uint32_t latency() const { return control(controls); }
  std::uint32_t count() const { return latency() + 1; }
};

struct BridgeConfig {
  std::string uri;
  std::string name;
  std::string plugin;  // the DLL, an absolute path of this system
  std::string sha256;  // of the DLL when the bundle was written
  // How the worker starts: the executable, the command before it, what goes into its
  // environment.
  std::string worker;
  std::vector<std::string> launcher;
  std::vector<std::pair<std::string, std::string>> environment;
  PortLayout ports;
  // How long run() waits for a block's reply before it outputs silence.
  std::uint32_t deadline_ms = DEFAULT_DEADLINE_MS;
  // Each block is answered with the reply to the one before (one block more latency, on the
  // latency port), so that the host's thread does not wait for the worker's processing.
  bool pipelined = false;
};

namespace config_key {
inline constexpr std::string_view FORMAT = "format";
inline constexpr std::string_view URI = "uri";
inline constexpr std::string_view NAME = "name";
inline constexpr std::string_view PLUGIN = "plugin";
inline constexpr std::string_view SHA256 = "sha256";
inline constexpr std::string_view WORKER = "worker";
inline constexpr std::string_view LAUNCHER = "launcher";
inline constexpr std::string_view ENVIRONMENT = "environment";
inline constexpr std::string_view AUDIO_INPUTS = "audio_inputs";
inline constexpr std::string_view AUDIO_OUTPUTS = "audio_outputs";
inline constexpr std::string_view MIDI_INPUT = "midi_input";
inline constexpr std::string_view MIDI_OUTPUT = "midi_output";
inline constexpr std::string_view CONTROLS = "controls";
inline constexpr std::string_view DEADLINE_MS = "deadline_ms";
inline constexpr std::string_view PIPELINED = "pipelined";
}  // namespace config_key

inline json::Value config_json(const BridgeConfig& config) {
  namespace k = config_key;
  json::Array launcher;
  for (const auto& part : config.launcher) launcher.emplace_back(part);
  json::Object environment;
  for (const auto& [name, value] : config.environment) environment.emplace(name, value);
  return json::Value(json::Object{
      {std::string(k::FORMAT), json::Value(CONFIG_FORMAT)},
      {std::string(k::URI), json::Value(config.uri)},
      {std::string(k::NAME), json::Value(config.name)},
      {std::string(k::PLUGIN), json::Value(config.plugin)},
      {std::string(k::SHA256), json::Value(config.sha256)},
      {std::string(k::WORKER), json::Value(config.worker)},
      {std::string(k::LAUNCHER), json::Value(std::move(launcher))},
      {std::string(k::ENVIRONMENT), json::Value(std::move(environment))},
      {std::string(k::AUDIO_INPUTS), json::Value(std::uint64_t{config.ports.audio_inputs})},
      {std::string(k::AUDIO_OUTPUTS), json::Value(std::uint64_t{config.ports.audio_outputs})},
      {std::string(k::MIDI_INPUT), json::Value(config.ports.midi_input)},
      {std::string(k::MIDI_OUTPUT), json::Value(config.ports.midi_output)},
      {std::string(k::CONTROLS), json::Value(std::uint64_t{config.ports.controls})},
      {std::string(k::DEADLINE_MS), json::Value(std::uint64_t{config.deadline_ms})},
      {std::string(k::PIPELINED), json::Value(config.pipelined)},
  });
}

// Reads a settings document; the error names the first member that is missing or out of range.
inline std::expected<BridgeConfig, std::string> config_from_json(const json::Value& value) {
  namespace k = config_key;
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::unexpected("the bridge settings are not a JSON object");
  std::string problem;
  const auto member = [&](std::string_view key) -> const json::Value* {
    const json::Value* found = json::find(*object, key);
    if (found == nullptr && problem.empty()) problem = "no \"" + std::string(key) + "\"";
    return found;
  };
  const auto text = [&](std::string_view key) {
    const json::Value* found = member(key);
    const std::string* s = found ? found->if_string() : nullptr;
    if (found != nullptr && s == nullptr && problem.empty()) {
      problem = "\"" + std::string(key) + "\" is not a text";
    }
    return s ? *s : std::string();
  };
  const auto count = [&](std::string_view key, std::uint64_t low, std::uint64_t high) {
    const json::Value* found = member(key);
    const std::uint64_t* n = found ? found->if_unsigned() : nullptr;
    if (found != nullptr && (n == nullptr || *n < low || *n > high) && problem.empty()) {
      problem = "\"" + std::string(key) + "\" is not a number from " + std::to_string(low) +
                " to " + std::to_string(high);
    }
    return n ? static_cast<std::uint32_t>(*n) : 0u;
  };
  BridgeConfig config;
  if (count(k::FORMAT, CONFIG_FORMAT, CONFIG_FORMAT) != CONFIG_FORMAT && problem.empty()) {
    problem = "unknown format";
  }
  config.uri = text(k::URI);
  config.name = text(k::NAME);
  config.plugin = text(k::PLUGIN);
  config.sha256 = text(k::SHA256);
  config.worker = text(k::WORKER);
  if (const json::Value* launcher = member(k::LAUNCHER)) {
    const json::Array* parts = launcher->if_array();
    for (std::size_t i = 0; parts && i < parts->size(); ++i) {
      const std::string* part = (*parts)[i].if_string();
      if (part == nullptr) parts = nullptr;
      else config.launcher.push_back(*part);
    }
    if (parts == nullptr && problem.empty()) problem = "\"launcher\" is not an array of texts";
  }
  if (const json::Value* environment = member(k::ENVIRONMENT)) {
    const json::Object* entries = environment->if_object();
    if (entries == nullptr && problem.empty()) problem = "\"environment\" is not an object";
    for (const auto& [name, entry] : entries ? *entries : json::Object{}) {
      const std::string* s = entry.if_string();
      if (s == nullptr) {
        if (problem.empty()) problem = "\"environment\" holds a value that is not a text";
        break;
      }
      config.environment.emplace_back(name, *s);
    }
  }
  config.ports.audio_inputs = count(k::AUDIO_INPUTS, 0, MAX_CHANNELS);
  config.ports.audio_outputs = count(k::AUDIO_OUTPUTS, 0, MAX_CHANNELS);
  const auto flag = [&](std::string_view key) {
    const json::Value* found = member(key);
    const bool* b = found ? found->if_bool() : nullptr;
    if (found != nullptr && b == nullptr && problem.empty()) {
      problem = "\"" + std::string(key) + "\" is not true or false";
    }
    return b && *b;
  };
  config.ports.midi_input = flag(k::MIDI_INPUT);
  config.ports.midi_output = flag(k::MIDI_OUTPUT);
  config.pipelined = flag(k::PIPELINED);
  config.ports.controls = count(k::CONTROLS, 0, MAX_CONTROLS);
  config.deadline_ms = count(k::DEADLINE_MS, 1, 600000);
  if (problem.empty() && (config.uri.empty() || config.plugin.empty() || config.worker.empty())) {
    problem = "\"uri\", \"plugin\" and \"worker\" may not be empty";
  }
  if (!problem.empty()) return std::unexpected("bridge settings: " + problem);
  return config;
}

}  // namespace orvane::lv2
