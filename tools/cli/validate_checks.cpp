// The tests of the validator's battery.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "display_session.hpp"
#include "validate.hpp"

namespace orvane::cli::validate {

Verdict passed(std::string note) { return {Status::passed, std::move(note), {}}; }
Verdict skipped(std::string note) { return {Status::skipped, std::move(note), {}}; }
Verdict failed(std::string note) { return {Status::failed, std::move(note), {}}; }
Verdict failed(host::Error error) {
  std::string note = error.text();
  if (error.kind == host::ErrorKind::refused || error.kind == host::ErrorKind::crashed) {
    note = error.op + " refused: " + error.message;
    if (error.exit) note += " (worker ended with " + error.exit->text() + ")";
  }
  return {Status::failed, std::move(note), std::move(error)};
}

namespace {

using namespace std::chrono_literals;

constexpr double BASE_RATE = 48000;
constexpr std::uint32_t BASE_BLOCK = 512;

}  // namespace

Verdict with_plugin(const Context& c, double rate, std::uint32_t block_size, const Body& body,
                    const Environment& extra) {
  auto options = host_options(c.settings.worker, host::ProcessGroup::inherit, extra);
  if (!options) return failed(std::move(options.error()));
  auto plugin = host::Plugin::open(c.settings.plugin, rate, block_size, *options);
  if (!plugin) return failed(std::move(plugin.error()));
  auto note = body(*plugin);
  if (!note) return std::move(note.error());
  if (auto closed = plugin->close(); !closed) return failed(std::move(closed.error()));
  return passed(std::move(*note));
}

namespace {

// Blocks through one plug-in, noise or silence in, every output sample checked.
class Blocks {
 public:
  Blocks(host::Plugin& plugin, std::uint64_t seed)
      : plugin_(plugin),
        random_(seed),
        inputs_(plugin.description().inputs, std::vector<float>(plugin.description().block_size)),
        outputs_(plugin.description().outputs,
                 std::vector<float>(plugin.description().block_size)) {
    for (auto& plane : inputs_) input_planes_.push_back(plane.data());
    for (auto& plane : outputs_) output_planes_.push_back(plane.data());
  }

  std::expected<void, Verdict> run(std::uint32_t frames, bool noise,
                                   std::span<const host::ParameterUpdate> updates = {},
                                   std::span<const host::MidiEvent> midi = {}) {
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    for (auto& plane : inputs_) {
      for (std::uint32_t i = 0; i < frames; ++i) plane[i] = noise ? uniform(random_) : 0.0f;
    }
    auto processed = plugin_.process(input_planes_, output_planes_, frames, updates, midi);
    if (!processed) return std::unexpected(failed(std::move(processed.error())));
    for (std::size_t k = 0; k < outputs_.size(); ++k) {
      for (std::uint32_t i = 0; i < frames; ++i) {
        const float sample = outputs_[k][i];
        if (!std::isfinite(sample)) {
          return std::unexpected(failed(
              fmt::format("output channel {}, frame {} of block {} is {}", k, i, count_, sample)));
        }
        peak_ = std::max(peak_, std::fabs(sample));
      }
    }
    ++count_;
    return {};
  }

  // Full blocks, `count` of them.
  std::expected<void, Verdict> run_many(std::uint64_t count, bool noise) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (auto ok = run(plugin_.description().block_size, noise); !ok) return ok;
    }
    return {};
  }

  // "12 blocks, output peak 0.5"; `what` describes the blocks.
  std::string summary(std::string_view what = "blocks") const {
    return fmt::format("{} {}, output peak {:.3g}", count_, what, peak_);
  }

 private:
  host::Plugin& plugin_;
  std::mt19937_64 random_;
  std::vector<std::vector<float>> inputs_;
  std::vector<std::vector<float>> outputs_;
  std::vector<const float*> input_planes_;
  std::vector<float*> output_planes_;
  float peak_ = 0;
  std::uint64_t count_ = 0;
};

bool has_inputs(const Context& c) { return c.description.inputs > 0; }
std::uint64_t audio_blocks(const Context& c) { return 8 * c.settings.strictness; }

Verdict open_at(const Context& c, double rate, std::uint32_t block_size) {
  return with_plugin(c, rate, block_size, [&](host::Plugin& plugin) -> Note {
    const host::Description& d = plugin.description();
    if (d.sample_rate != rate || d.block_size != block_size) {
      return std::unexpected(
          failed(fmt::format("opened at {} Hz, {} frames; the worker reports {} Hz, {} frames",
                             rate, block_size, d.sample_rate, d.block_size)));
    }
    Blocks blocks(plugin, c.settings.seed);
    if (auto ok = blocks.run_many(3, has_inputs(c)); !ok) return std::unexpected(ok.error());
    return blocks.summary();
  });
}

// Full blocks of silence or noise.
Verdict full_blocks(const Context& c, bool noise) {
  if (noise && !has_inputs(c)) return skipped("the plug-in has no audio inputs");
  return with_plugin(c, BASE_RATE, BASE_BLOCK, [&](host::Plugin& plugin) -> Note {
    Blocks blocks(plugin, c.settings.seed);
    if (auto ok = blocks.run_many(audio_blocks(c), noise); !ok) return std::unexpected(ok.error());
    return blocks.summary();
  });
}

Verdict silence(const Context& c) { return full_blocks(c, false); }
Verdict noise(const Context& c) { return full_blocks(c, true); }

Verdict short_blocks(const Context& c) {
  static constexpr std::uint32_t SIZES[] = {1, 2, 3, 7, 64, 100, 511, BASE_BLOCK, 1};
  return with_plugin(c, BASE_RATE, BASE_BLOCK, [&](host::Plugin& plugin) -> Note {
    Blocks blocks(plugin, c.settings.seed);
    for (int round = 0; round < 1 + c.settings.strictness / 3; ++round) {
      for (std::uint32_t frames : SIZES) {
        if (auto ok = blocks.run(frames, has_inputs(c)); !ok) return std::unexpected(ok.error());
      }
    }
    return blocks.summary("blocks of 1 to 512 frames");
  });
}

std::string parameter_text(const host::Parameter& p) {
  return fmt::format("parameter {} ({})", p.index, p.name);
}

bool normalised(double value) { return value >= 0 && value <= 1; }

// Each parameter in turn is set to evenly spaced values; the value the plug-in reports back
// must be a normalised number, and the display texts are read after each step.
Verdict parameter_sweep(const Context& c) {
  const auto& all = c.description.parameters;
  if (all.empty()) return passed("no parameters");
  const std::size_t count = std::min<std::size_t>(all.size(), 32 * c.settings.strictness);
  const int steps = 3 + c.settings.strictness;
  return with_plugin(c, BASE_RATE, BASE_BLOCK, [&](host::Plugin& plugin) -> Note {
    std::size_t quantised = 0;
    std::vector<std::set<std::string>> displays(count);
    for (int step = 0; step < steps; ++step) {
      const double value = static_cast<double>(step) / (steps - 1);
      for (std::size_t p = 0; p < count; ++p) {
        auto read_back = plugin.set_parameter(p, value);
        if (!read_back) return std::unexpected(failed(std::move(read_back.error())));
        if (!normalised(*read_back)) {
          return std::unexpected(failed(fmt::format("{} set to {} reads back {}",
                                                    parameter_text(all[p]), value, *read_back)));
        }
        if (std::fabs(*read_back - value) > 1e-6) ++quantised;
      }
      auto listed = plugin.parameters();
      if (!listed) return std::unexpected(failed(std::move(listed.error())));
      for (std::size_t p = 0; p < count && p < listed->size(); ++p)
        displays[p].insert((*listed)[p].display);
    }
    std::size_t texts = 0;
    for (const auto& seen : displays) texts += seen.size();
    return fmt::format(
        "{} of {} parameters × {} values; {} read back another value; {} display texts", count,
        all.size(), steps, quantised, texts);
  });
}

std::vector<host::ParameterUpdate> random_updates(std::size_t count, std::mt19937_64& random) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<host::ParameterUpdate> updates;
  for (std::size_t p = 0; p < count; ++p)
    updates.push_back({static_cast<std::uint32_t>(p), uniform(random)});
  return updates;
}

// Random values for every parameter with each block; afterwards each must still read as a
// normalised value.
Verdict random_parameters(const Context& c) {
  const std::size_t count = c.description.parameters.size();
  const int rounds = 4 * c.settings.strictness;
  return with_plugin(c, BASE_RATE, BASE_BLOCK, [&](host::Plugin& plugin) -> Note {
    std::mt19937_64 random(c.settings.seed);
    Blocks blocks(plugin, c.settings.seed);
    for (int round = 0; round < rounds; ++round) {
      const auto updates = random_updates(count, random);
      if (auto ok = blocks.run(BASE_BLOCK, has_inputs(c), updates); !ok)
        return std::unexpected(ok.error());
    }
    auto listed = plugin.parameters();
    if (!listed) return std::unexpected(failed(std::move(listed.error())));
    for (const host::Parameter& p : *listed) {
      if (!normalised(p.value)) {
        return std::unexpected(
            failed(fmt::format("{} reads {} after random values", parameter_text(p), p.value)));
      }
    }
    return fmt::format("{} rounds of {} parameters; {}", rounds, count, blocks.summary());
  });
}

// Where two documents first differ: "values[1]: 0.25, then 0.2".
std::string first_difference(const json::Value& a, const json::Value& b, const std::string& path) {
  const json::Object* oa = a.if_object();
  const json::Object* ob = b.if_object();
  if (oa && ob) {
    for (const auto& [key, value] : *oa) {
      const json::Value* other = json::find(*ob, key);
      if (!other) return path + key + ": missing the second time";
      if (value != *other) return first_difference(value, *other, path + key + ".");
    }
    return path + ": members added the second time";
  }
  const json::Array* aa = a.if_array();
  const json::Array* ab = b.if_array();
  if (aa && ab && aa->size() == ab->size()) {
    for (std::size_t i = 0; i < aa->size(); ++i) {
      if ((*aa)[i] != (*ab)[i])
        return first_difference((*aa)[i], (*ab)[i],
                                fmt::format("{}[{}].", path.substr(0, path.size() - 1), i));
    }
  }
  std::string shown_a = json::to_string(a), shown_b = json::to_string(b);
  constexpr std::size_t SHOWN = 40;
  if (shown_a.size() > SHOWN) shown_a = shown_a.substr(0, SHOWN) + "…";
  if (shown_b.size() > SHOWN) shown_b = shown_b.substr(0, SHOWN) + "…";
  return fmt::format("{}: {}, then {}", path.substr(0, path.size() - 1), shown_a, shown_b);
}

// Random values, save; then in a fresh worker load that document and save again: the two
// documents must be the same.
Verdict state_round_trip(const Context& c) {
  json::Value first, second;
  Verdict saving = with_plugin(c, BASE_RATE, BASE_BLOCK, [&](host::Plugin& plugin) -> Note {
    std::mt19937_64 random(c.settings.seed);
    Blocks blocks(plugin, c.settings.seed);
    const auto updates = random_updates(c.description.parameters.size(), random);
    if (auto ok = blocks.run(BASE_BLOCK, has_inputs(c), updates); !ok)
      return std::unexpected(ok.error());
    auto saved = plugin.save_state();
    if (!saved) return std::unexpected(failed(std::move(saved.error())));
    first = std::move(*saved);
    return std::string();
  });
  if (saving.status != Status::passed) return saving;
  Verdict again = with_plugin(c, BASE_RATE, BASE_BLOCK, [&](host::Plugin& plugin) -> Note {
    if (auto loaded = plugin.load_state(first); !loaded)
      return std::unexpected(failed(std::move(loaded.error())));
    auto saved = plugin.save_state();
    if (!saved) return std::unexpected(failed(std::move(saved.error())));
    second = std::move(*saved);
    return std::string();
  });
  if (again.status != Status::passed) return again;
  if (first != second) {
    return failed("the state saved after loading differs from the one loaded: " +
                  first_difference(first, second, ""));
  }
  return passed(
      fmt::format("{} state, {} bytes of JSON, the same after a load in a fresh worker",
                  c.description.state_kind == host::StateKind::chunk ? "chunk" : "parameter",
                  json::to_string(first).size()));
}

// Blocks that carry as many events as a block can: note-ons and note-offs in pairs across the
// block, then silence for the notes to end.
Verdict midi_burst(const Context& c) {
  const int bursts = 1 + c.settings.strictness / 4;
  return with_plugin(c, BASE_RATE, BASE_BLOCK, [&](host::Plugin& plugin) -> Note {
    std::vector<host::MidiEvent> events;
    for (std::uint32_t i = 0; i < 1024; ++i) {
      const auto note = static_cast<std::uint8_t>(36 + (i / 2) % 60);
      events.push_back(
          {(i / 2) % BASE_BLOCK, static_cast<std::uint8_t>(i % 2 == 0 ? 0x90 : 0x80), note, 100});
    }
    Blocks blocks(plugin, c.settings.seed);
    for (int burst = 0; burst < bursts; ++burst) {
      if (auto ok = blocks.run(BASE_BLOCK, has_inputs(c), {}, events); !ok)
        return std::unexpected(ok.error());
    }
    if (auto ok = blocks.run_many(4, false); !ok) return std::unexpected(ok.error());
    return fmt::format("{} blocks of 1024 events; {}", bursts, blocks.summary());
  });
}

Verdict open_close(const Context& c) {
  const int times = 1 + c.settings.strictness;
  for (int i = 0; i < times; ++i) {
    Verdict once =
        with_plugin(c, BASE_RATE, BASE_BLOCK, [](host::Plugin&) -> Note { return std::string(); });
    if (once.status != Status::passed) {
      once.note = fmt::format("open {} of {}: {}", i + 1, times, once.note);
      return once;
    }
  }
  return passed(fmt::format("{} workers, each opened and closed", times));
}

// Open, idle while blocks run, hide; open again and close the plug-in with the editor open.
Verdict editor(const Context& c) {
  if (!c.description.native_editor_supported) return skipped("the plug-in has no editor");
  // On the display set, else on an X server of its own; in a Wine session of its own either way
  // (held only for this test, so validations at once wait for each other here).
  std::optional<std::string> display;
  if (const char* set = std::getenv("DISPLAY"); set != nullptr && *set != '\0') display = set;
  auto options = host_options(c.settings.worker);
  if (!options) return failed(std::move(options.error()));
  auto session = DisplaySession::start(display, options->launch->launcher,
                                       options->launch->environment, DisplaySession::Busy::wait);
  if (!session) return skipped("no display: " + session.error());
  return with_plugin(
      c, BASE_RATE, BASE_BLOCK,
      [&](host::Plugin& plugin) -> Note {
        Blocks blocks(plugin, c.settings.seed);
        for (int round = 0; round < 2; ++round) {
          auto shown = plugin.toggle_editor();
          if (!shown) return std::unexpected(failed(std::move(shown.error())));
          if (!shown->open)
            return std::unexpected(failed("the editor did not open" +
                                          (shown->error.empty() ? "" : ": " + shown->error)));
          if (auto ok = blocks.run_many(4, has_inputs(c)); !ok) return std::unexpected(ok.error());
          std::this_thread::sleep_for(250ms);  // the worker runs the editor's idle while it waits
          if (round == 1) break;
          auto hidden = plugin.hide_editor();
          if (!hidden) return std::unexpected(failed(std::move(hidden.error())));
          if (hidden->open) return std::unexpected(failed("hide_editor left the editor open"));
        }
        return "opened, idled and hidden; opened again and closed with the plug-in";
      },
      session->environment());
}

}  // namespace

std::vector<double> open_rates(int strictness) {
  if (strictness <= 2) return {48000};
  if (strictness <= 4) return {44100, 48000};
  if (strictness <= 7) return {44100, 48000, 96000, 192000};
  return {22050, 44100, 48000, 88200, 96000, 176400, 192000};
}

std::vector<std::uint32_t> open_block_sizes(int strictness) {
  if (strictness <= 2) return {512};
  if (strictness <= 4) return {64, 512};
  if (strictness <= 7) return {1, 64, 512, 4096, 8192};
  return {1, 7, 64, 333, 512, 1000, 4096, 8192};
}

Verdict describe(const Settings& settings, std::optional<host::Description>& description) {
  const host::Description none;
  const Context context{settings, none};
  return with_plugin(context, BASE_RATE, BASE_BLOCK, [&](host::Plugin& plugin) -> Note {
    description = plugin.description();
    const auto& d = *description;
    return fmt::format("{} in, {} out{}, {} parameters, latency {}, {} state{}", d.inputs,
                       d.outputs, d.is_instrument ? ", instrument" : "", d.parameters.size(),
                       d.latency_frames,
                       d.state_kind == host::StateKind::chunk ? "chunk" : "parameter",
                       d.native_editor_supported ? ", editor" : "");
  });
}

std::vector<Check> battery(const Settings& settings) {
  std::vector<Check> checks;
  for (double rate : open_rates(settings.strictness)) {
    for (std::uint32_t size : open_block_sizes(settings.strictness)) {
      checks.push_back({fmt::format("open {} Hz, {} frames", rate, size),
                        [rate, size](const Context& c) { return open_at(c, rate, size); }});
    }
  }
  const std::pair<const char*, Verdict (*)(const Context&)> others[] = {
      {"silence", silence},
      {"noise", noise},
      {"short blocks", short_blocks},
      {"parameter sweep", parameter_sweep},
      {"random parameters", random_parameters},
      {"state round trip", state_round_trip},
      {"midi burst", midi_burst},
      {"open and close", open_close},
      {"editor", editor},
  };
  for (const auto& [name, run] : others) checks.push_back({name, run});
  for (Check& check : measuring_checks()) checks.push_back(std::move(check));
  return checks;
}

}  // namespace orvane::cli::validate
