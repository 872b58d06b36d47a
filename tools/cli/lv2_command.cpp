// lv2: writes an LV2 bundle for each DLL, so that LV2 hosts load the bridge library in its
// place; lists and removes the bundles it wrote.
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "codecs/sha256.hpp"
#include "commands.hpp"
#include "state_files.hpp"
#include "lv2/bundle_format.hpp"
#include "render/files.hpp"

namespace orvane::cli {

namespace {

namespace fs = std::filesystem;
using lv2::BridgeConfig;

struct Lv2Options {
  std::vector<std::string> plugins;
  std::string bundle_dir;
  bool remove = false;
  bool list = false;
  bool midi = false;
  bool midi_output = false;
  bool pipelined = false;
  std::vector<std::string> presets;
  std::uint32_t deadline_ms = lv2::DEFAULT_DEADLINE_MS;
  WorkerOptions worker;
};

std::string default_bundle_dir() {
  const char* home = std::getenv("HOME");
  return (fs::path(home ? home : ".") / ".lv2").string();
}

// The bridge library: $ORVANE_VST2_LV2_LIBRARY, else beside this program or in
// ../lib/orvane-vst2/ (the installed layout).
std::expected<fs::path, std::string> find_library() {
  if (const char* set = std::getenv("ORVANE_VST2_LV2_LIBRARY"); set && *set) {
    if (fs::is_regular_file(set)) return fs::absolute(set);
    return std::unexpected(std::string("ORVANE_VST2_LV2_LIBRARY names no file: ") + set);
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  for (const fs::path& candidate :
       {self.parent_path() / lv2::LIBRARY_FILE,
        self.parent_path() / "../lib/orvane-vst2" / lv2::LIBRARY_FILE}) {
    if (!error && fs::is_regular_file(candidate)) return fs::weakly_canonical(candidate);
  }
  return std::unexpected("the LV2 bridge library " + std::string(lv2::LIBRARY_FILE) +
                         " is not beside this program nor in ../lib/orvane-vst2/");
}

std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  Sha256 hash;
  std::vector<char> buffer(1 << 16);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    hash.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return to_lower_hex(hash.finish());
}

std::string hex8(std::int64_t id) { return fmt::format("{:08x}", static_cast<std::uint32_t>(id)); }

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string safe_name(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += std::isalnum(c) || c == '-' || c == '_' ? c : '_';
  return out.empty() ? "plugin" : out;
}

// A Turtle string literal.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out + "\"";
}

// A Turtle decimal (an integer literal would be read as xsd:integer).
std::string float_text(double value) {
  std::string text = fmt::format("{:.9g}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

struct Lv2Preset {
  std::string file;  // in the bundle's presets folder
  std::string text;
};

// The plug-in, the editor UI when the plug-in has an editor, the presets.
std::string manifest_ttl(const BridgeConfig& config, bool editor,
                         const std::vector<Lv2Preset>& presets) {
  std::string text = fmt::format(
      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
      "@prefix ui: <http://lv2plug.in/ns/extensions/ui#> .\n\n"
      "<{}>\n    a lv2:Plugin ;\n    lv2:binary <{}> ;\n    rdfs:seeAlso <{}> .\n",
      config.uri, lv2::LIBRARY_FILE, lv2::DESCRIPTION_FILE);
  if (editor) {
    text += fmt::format(
        "\n<{}> ui:ui <{}> .\n\n<{}>\n    a ui:X11UI ;\n    ui:binary <{}> ;\n"
        "    lv2:requiredFeature <http://lv2plug.in/ns/ext/instance-access> ;\n"
        "    lv2:extensionData ui:showInterface, ui:idleInterface .\n",
        config.uri, lv2::UI_URI, lv2::UI_URI, lv2::LIBRARY_FILE);
  }
  if (!presets.empty()) text = "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n" + text;
  for (const Lv2Preset& p : presets) {
    text += fmt::format("\n<{}>\n    a pset:Preset ;\n    lv2:appliesTo <{}> ;\n    rdfs:seeAlso <{}> .\n",
                        p.file, config.uri, p.file);
  }
  return text;
}

std::string description_ttl(const BridgeConfig& config, const host::Description& description) {
  const lv2::PortLayout& ports = config.ports;
  std::string out =
      "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
      "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
      "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
      "@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
      "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
      "@prefix time: <http://lv2plug.in/ns/ext/time#> .\n"
      "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
      "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
      "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
      "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n\n";
  out += fmt::format("<{}>\n    a lv2:Plugin{} ;\n", config.uri,
                     description.is_instrument ? ", lv2:InstrumentPlugin"
                     : ports.audio_outputs == 0 ? ", lv2:MIDIPlugin" : "");
  out += fmt::format("    doap:name {} ;\n", literal(config.name));
  if (!description.vendor.empty()) {
    out += fmt::format("    doap:maintainer [ foaf:name {} ] ;\n", literal(description.vendor));
  }
  out += fmt::format(
      "    rdfs:comment {} ;\n",
      literal("Windows VST 2 plug-in " + config.plugin + " (SHA-256 " + config.sha256 +
              ") in an isolated worker process"));
  out +=
      "    lv2:optionalFeature urid:map, log:log, opts:options, bufsz:boundedBlockLength ;\n"
      "    lv2:extensionData state:interface ;\n";
  std::vector<std::string> port_texts;
  const auto audio = [&](std::uint32_t index, bool input, std::uint32_t channel) {
    const char* way = input ? "Input" : "Output";
    port_texts.push_back(fmt::format(
        "a lv2:AudioPort, lv2:{}Port ;\n        lv2:index {} ;\n        lv2:symbol \"{}_{}\" ;\n"
        "        lv2:name \"{} {}\"",
        way, index, input ? "in" : "out", channel + 1, way, channel + 1));
  };
  for (std::uint32_t c = 0; c < ports.audio_inputs; ++c) audio(ports.audio_input(c), true, c);
  for (std::uint32_t c = 0; c < ports.audio_outputs; ++c) audio(ports.audio_output(c), false, c);
  // Optional to connect: hosts that give no events (lv2file, lv2apply) run the plug-in too.
  port_texts.push_back(fmt::format(
      "a atom:AtomPort, lv2:InputPort ;\n        atom:bufferType atom:Sequence ;\n"
      "        atom:supports {}time:Position ;\n        lv2:designation lv2:control ;\n"
      "        lv2:portProperty lv2:connectionOptional ;\n"
      "        lv2:index {} ;\n        lv2:symbol \"{}\" ;\n        lv2:name \"{}\"",
      ports.midi_input ? "midi:MidiEvent, " : "", ports.events_in(),
      ports.midi_input ? "midi_in" : "time_in",
      ports.midi_input ? "MIDI and Time In" : "Time In"));
  if (ports.midi_output) {
    port_texts.push_back(fmt::format(
        "a atom:AtomPort, lv2:OutputPort ;\n        atom:bufferType atom:Sequence ;\n"
        "        atom:supports midi:MidiEvent ;\n        lv2:portProperty lv2:connectionOptional ;\n"
        "        lv2:index {} ;\n        lv2:symbol \"midi_out\" ;\n        lv2:name \"MIDI Out\"",
        ports.midi_out()));
  }
  for (std::uint32_t i = 0; i < ports.controls; ++i) {
    const host::Parameter& p = description.parameters[i];
    std::string text = fmt::format(
        "a lv2:InputPort, lv2:ControlPort ;\n        lv2:index {} ;\n"
        "        lv2:symbol \"param_{}\" ;\n        lv2:name {} ;\n"
        "        lv2:default {} ;\n        lv2:minimum 0.0 ;\n        lv2:maximum 1.0",
        ports.control(i), i, literal(p.name.empty() ? "Parameter " + std::to_string(i) : p.name),
        float_text(std::clamp(p.value, 0.0, 1.0)));
    // The port carries the normalised value, not one in the plug-in's unit: a units:unit
    // would make hosts print "0.83 dB" for what is 0 dB. The unit is named in words.
    if (!p.units.empty()) text += " ;\n        rdfs:comment " + literal("in " + p.units);
    port_texts.push_back(std::move(text));
  }
  port_texts.push_back(fmt::format(
      "a lv2:OutputPort, lv2:ControlPort ;\n        lv2:index {} ;\n"
      "        lv2:symbol \"latency\" ;\n        lv2:name \"Latency\" ;\n"
      "        lv2:designation lv2:latency ;\n"
      "        lv2:portProperty lv2:reportsLatency, lv2:integer ;\n"
      "        lv2:minimum 0 ;\n        lv2:maximum 1048576 ;\n        units:unit units:frame",
      ports.latency()));
  out += "    lv2:port";
  for (std::size_t i = 0; i < port_texts.size(); ++i) {
    out += fmt::format(" [\n        {}\n    ]{}", port_texts[i], i + 1 < port_texts.size() ? " ," : " .\n");
  }
  return out;
}

// Whether the plug-in sends MIDI back: a note in, anything out.
bool sends_midi(host::Plugin& plugin) {
  const host::Description& d = plugin.description();
  constexpr std::uint32_t frames = 64;
  std::vector<float> plane(frames);
  const std::vector<const float*> inputs(d.inputs, plane.data());
  const std::vector<float*> outputs(d.outputs, plane.data());
  const host::MidiEvent notes[] = {{.delta = 0, .status = 0x90, .data1 = 60, .data2 = 100},
                                   {.delta = 1, .status = 0x80, .data1 = 60, .data2 = 0}};
  auto processed = plugin.process(inputs, outputs, frames, {}, notes);
  return processed && !processed->midi_out.empty();
}

// The unique ID a preset file or state document is for, and its program's name when it has one.
struct PresetFor {
  std::optional<std::int64_t> unique_id;
  std::string label;
};

PresetFor preset_for(const std::string& path) {
  PresetFor found{.label = fs::path(path).stem().string()};
  auto bytes = render::read_document(path, preset::MAX_FILE_BYTES);
  if (!bytes) return found;
  const std::span data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  if (preset::is_preset(data)) {
    auto file = preset::read(data);
    if (!file) return found;
    found.unique_id = file->unique_id;
    if (!file->chunk_name.empty()) found.label = file->chunk_name;
    else if (file->programs.size() == 1 && !file->programs[0].name.empty()) found.label = file->programs[0].name;
  } else if (auto document = json::parse(*bytes); document && document->if_object()) {
    const json::Value* id = json::find(*document->if_object(), "unique_id");
    if (const std::int64_t* s = id ? id->if_signed() : nullptr) found.unique_id = *s;
    if (const std::uint64_t* u = id ? id->if_unsigned() : nullptr) found.unique_id = static_cast<std::int64_t>(*u);
  }
  return found;
}

// A preset file as an LV2 preset of the bundle: the plug-in's state document after loading it,
// and the control port values, under the program's name (or the file's). Empty for a preset of
// another plug-in (of another unique ID), which another DLL of the command may take.
std::expected<std::optional<Lv2Preset>, std::string> lv2_preset(
    host::Plugin& plugin, const BridgeConfig& config, const std::string& path,
    std::vector<std::string>& taken) {
  const PresetFor target = preset_for(path);
  const auto own_id = static_cast<std::int32_t>(plugin.description().unique_id);
  if (target.unique_id && static_cast<std::int32_t>(*target.unique_id) != own_id) return std::nullopt;
  auto parameters = load_state_file(plugin, path, false);
  if (!parameters) {
    return std::unexpected(parameters.error().worker ? parameters.error().worker->text()
                                                     : parameters.error().text);
  }
  auto document = plugin.save_state();
  if (!document) return std::unexpected(document.error().text());
  std::string name = safe_name(fs::path(path).stem().string());
  for (int n = 2; std::ranges::find(taken, name) != taken.end(); ++n) {
    name = safe_name(fs::path(path).stem().string()) + "-" + std::to_string(n);
  }
  taken.push_back(name);
  std::string text = fmt::format(
      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
      "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
      "<>\n    a pset:Preset ;\n    lv2:appliesTo <{}> ;\n    rdfs:label {} ;\n",
      config.uri, literal(target.label));
  for (const host::Parameter& p : *parameters) {
    if (p.index >= config.ports.controls) continue;
    text += fmt::format("    lv2:port [ lv2:symbol \"param_{}\" ; pset:value {} ] ;\n", p.index,
                        float_text(p.value));
  }
  text += fmt::format("    state:state [ <{}> {} ] .\n", lv2::STATE_KEY,
                      literal(json::to_string(*document)));
  return Lv2Preset{.file = "presets/" + name + ".ttl", .text = std::move(text)};
}

std::expected<BridgeConfig, std::string> read_config(const fs::path& bundle) {
  auto text = render::read_document(bundle / lv2::CONFIG_FILE, lv2::MAX_CONFIG_BYTES);
  if (!text) return std::unexpected(text.error());
  auto value = json::parse(*text);
  if (!value) return std::unexpected(value.error());
  return lv2::config_from_json(*value);
}

// The bundles this command wrote, in name order.
std::vector<std::pair<fs::path, std::expected<BridgeConfig, std::string>>> our_bundles(
    const fs::path& dir) {
  std::vector<std::pair<fs::path, std::expected<BridgeConfig, std::string>>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || !name.starts_with(lv2::BUNDLE_PREFIX) ||
        !name.ends_with(lv2::BUNDLE_SUFFIX) || !fs::exists(entry.path() / lv2::CONFIG_FILE)) {
      continue;
    }
    found.emplace_back(entry.path(), read_config(entry.path()));
  }
  std::ranges::sort(found, {}, [](const auto& bundle) { return bundle.first; });
  return found;
}

// "ok", "changed" (the DLL's hash differs from the one the bundle was written for), "missing".
std::string dll_status(const BridgeConfig& config) {
  if (!fs::is_regular_file(config.plugin)) return "missing";
  auto hash = file_sha256(config.plugin);
  return hash && *hash == config.sha256 ? "ok" : "changed";
}

std::string absolute_text(const std::string& path) {
  return fs::absolute(path).lexically_normal().string();
}

int run_write(const Lv2Options& o) {
  auto library = find_library();
  if (!library) return report_failure("lv2", library.error());
  auto settings = host_options(o.worker);
  if (!settings) return report(settings.error());
  const fs::path dir = o.bundle_dir;
  const auto existing = our_bundles(dir);
  int status = host::EXIT_OK;
  std::vector<std::string> exported_presets;
  for (const std::string& dll : o.plugins) {
    auto plugin = host::Plugin::open(dll, 48000, 512, *settings);
    if (!plugin) {
      fmt::print(stderr, "{}: ", dll);
      status = report(plugin.error());
      continue;
    }
    const host::Description& d = plugin->description();
    BridgeConfig config;
    config.plugin = absolute_text(dll);
    config.sha256 = d.binary_sha256;
    const std::string file = fs::path(config.plugin).filename().string();
    config.uri = std::string(lv2::URI_PREFIX) + hex8(d.unique_id) + ":" + percent_encoded(file);
    config.name = d.name.empty() ? fs::path(config.plugin).stem().string() : d.name;
    config.worker = settings->launch->worker;
    config.launcher = settings->launch->launcher;
    config.environment = settings->launch->environment;
    const bool midi_output = o.midi_output || sends_midi(*plugin);
    // A plug-in without audio outputs can only be a MIDI effect.
    config.ports = {.audio_inputs = std::min(d.inputs, lv2::MAX_CHANNELS),
                    .audio_outputs = std::min(d.outputs, lv2::MAX_CHANNELS),
                    .midi_input = d.is_instrument || o.midi || midi_output || d.outputs == 0,
                    .midi_output = midi_output,
                    .controls = static_cast<std::uint32_t>(
                        std::min<std::size_t>(d.parameters.size(), lv2::MAX_CONTROLS))};
    config.deadline_ms = o.deadline_ms;
    config.pipelined = o.pipelined;
    std::vector<Lv2Preset> presets;
    std::vector<std::string> taken;
    bool presets_read = true;
    for (const std::string& path : o.presets) {
      auto exported = lv2_preset(*plugin, config, path, taken);
      if (!exported) {
        status = report_failure("lv2", path + ": " + exported.error());
        presets_read = false;
        break;
      }
      if (!*exported) continue;
      presets.push_back(std::move(**exported));
      exported_presets.push_back(path);
    }
    if (!presets_read) continue;
    if (auto closed = plugin->close(); !closed) {
      status = report(closed.error());
      continue;
    }
    for (const auto& [path, old] : existing) {
      if (old && old->plugin == config.plugin && old->sha256 != config.sha256) {
        fmt::print("{} changed since its bundle was written; rewriting {}\n", config.plugin,
                   path.string());
      }
    }
    const fs::path bundle = dir / (std::string(lv2::BUNDLE_PREFIX) +
                                   safe_name(fs::path(config.plugin).stem().string()) +
                                   "-" + hex8(d.unique_id) + std::string(lv2::BUNDLE_SUFFIX));
    std::error_code error;
    fs::remove_all(bundle / "presets", error);
    fs::create_directories(bundle / (presets.empty() ? "" : "presets"), error);
    if (error) return report_failure("lv2", "cannot create " + bundle.string() + ": " + error.message());
    const fs::path link = bundle / lv2::LIBRARY_FILE;
    fs::remove(link, error);
    fs::create_symlink(*library, link, error);
    if (error) return report_failure("lv2", "cannot link " + link.string() + ": " + error.message());
    for (const auto& [name, text] :
         {std::pair{lv2::MANIFEST_FILE, manifest_ttl(config, d.native_editor_supported, presets)},
          std::pair{lv2::DESCRIPTION_FILE, description_ttl(config, d)},
          std::pair{lv2::CONFIG_FILE, json::to_string(lv2::config_json(config)) + "\n"}}) {
      if (auto written = render::write_document(bundle / name, text); !written) {
        return report_failure("lv2", written.error());
      }
    }
    for (const Lv2Preset& p : presets) {
      if (auto written = render::write_document(bundle / p.file, p.text); !written) {
        return report_failure("lv2", written.error());
      }
    }
    fmt::print("{}  {}  {}\n", bundle.string(), config.uri, config.plugin);
  }
  for (const std::string& path : o.presets) {
    if (std::ranges::find(exported_presets, path) == exported_presets.end() && status == host::EXIT_OK) {
      status = report_failure("lv2", path + ": a preset of none of the plug-ins named");
    }
  }
  return status;
}

int run_list(const Lv2Options& o) {
  std::vector<std::vector<std::string>> rows{{"bundle", "uri", "plugin", "status"}};
  for (const auto& [path, config] : our_bundles(o.bundle_dir)) {
    if (!config) {
      rows.push_back({path.string(), "-", "-", "unreadable: " + config.error()});
    } else {
      rows.push_back({path.string(), config->uri, config->plugin, dll_status(*config)});
    }
  }
  if (rows.size() > 1) print_table(rows);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i][3] == "changed") {
      fmt::print(stderr, "orvane-vst2 lv2: {} changed since its bundle was written\n", rows[i][2]);
    }
  }
  return host::EXIT_OK;
}

// Removes the bundles of the DLLs named, or every bundle this command wrote.
int run_remove(const Lv2Options& o) {
  std::vector<std::string> wanted;
  for (const auto& dll : o.plugins) wanted.push_back(absolute_text(dll));
  int status = host::EXIT_OK;
  std::vector<std::string> matched;
  for (const auto& [path, config] : our_bundles(o.bundle_dir)) {
    if (!wanted.empty() && (!config || std::ranges::find(wanted, config->plugin) == wanted.end())) {
      continue;
    }
    if (config) matched.push_back(config->plugin);
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
      status = report_failure("lv2", "cannot remove " + path.string() + ": " + error.message());
    } else {
      fmt::print("removed {}\n", path.string());
    }
  }
  for (const auto& dll : wanted) {
    if (std::ranges::find(matched, dll) == matched.end()) {
      status = report_failure("lv2", "no bundle for " + dll + " in " + o.bundle_dir);
    }
  }
  return status;
}

}  // namespace

Command add_lv2_command(CLI::App& program) {
  auto o = std::make_shared<Lv2Options>();
  o->bundle_dir = default_bundle_dir();
  CLI::App* command = program.add_subcommand(
      "lv2", "Write an LV2 bundle for each plug-in, so that LV2 hosts can load it (--list and "
             "--remove manage them)");
  command->add_option("plugins", o->plugins, "The plug-in DLLs");
  command->add_option("--bundle-dir", o->bundle_dir, "Where the bundles go")->capture_default_str();
  auto* remove = command->add_flag(
      "--remove", o->remove, "Remove the bundles of the DLLs named, or all that this command wrote");
  auto* list = command->add_flag(
      "--list", o->list, "List the bundles this command wrote and whether their DLL has changed");
  remove->excludes(list);
  command->add_flag("--midi", o->midi, "Give the plug-in a MIDI input even if it is no instrument");
  command->add_flag("--midi-output", o->midi_output,
                    "Give the plug-in a MIDI output even if it sent none back for a note");
  command->add_flag("--pipeline", o->pipelined,
                    "Answer each block with the worker's reply to the block before, for hosts "
                    "that allow one block more latency (reported on the latency port): the "
                    "host's audio thread then does not wait for the plug-in's processing");
  command->add_option("--preset", o->presets,
                      "A preset file (.fxp, .fxb or a state document) to export as an LV2 preset "
                      "of the bundle; repeatable")
      ->check(CLI::ExistingFile);
  command->add_option("--deadline-ms", o->deadline_ms,
                      "How long the host's audio thread waits for a block before it outputs "
                      "silence")
      ->check(CLI::Range(1u, 600000u))
      ->capture_default_str();
  add_worker_options(*command, o->worker);
  return {command, [command, o] {
            if (o->list) return run_list(*o);
            if (o->remove) return run_remove(*o);
            if (o->plugins.empty()) {
              fmt::print(stderr,
                         "orvane-vst2 lv2: name at least one plug-in DLL (or --list, --remove)\n");
              return host::EXIT_USAGE;
            }
            (void)command;
            return run_write(*o);
          }};
}

}  // namespace orvane::cli
