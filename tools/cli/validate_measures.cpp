// The validator's tests that measure what the plug-in does rather than what it says of itself:
// where a note starts, how late an impulse comes out, whether a reloaded state sounds the same,
// whether silence gets slow, how long the tail is, what other rates and block sizes do, what
// damaged states do to the worker and how much time a block takes.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "codecs/base64.hpp"
#include "validate.hpp"

namespace orvane::cli::validate {

namespace {

constexpr double RATE = 48000;
constexpr std::uint32_t BLOCK = 512;

// Figures the tests hold plug-ins to; the notes and docs/validate.md state them.
constexpr std::uint32_t TIMING_TOLERANCE = 4;       // frames a note's onset may move
constexpr std::uint32_t LATENCY_TOLERANCE = 2;      // frames between reported and measured
constexpr double SAME_OUTPUT = 1e-6;                // -120 dBFS: "the same output"
constexpr double DENORMAL_FACTOR = 1.5;             // a decayed tail may cost this much more per block
constexpr double DENORMAL_FLOOR_SECONDS = 10e-6;    // differences below this are noise
constexpr double TAIL_LEVEL = 1e-6;                 // -120 dBFS
constexpr double TAIL_SECONDS = 10;                 // the longest tail accepted

using Planes = std::vector<std::vector<float>>;

struct TimedEvent {
  std::uint64_t frame = 0;  // from the start of the run
  host::MidiEvent event;
};

struct Rendered {
  Planes output;
  std::vector<double> block_seconds;  // time the worker spent in each block
};

double db(double level) { return 20 * std::log10(std::max(level, 1e-30)); }

// `frames` frames of `input` (planes for each input, may be shorter: zeros then) through the
// plug-in in blocks of its size, with MIDI at absolute frames. Every output sample is checked.
std::expected<Rendered, Verdict> render(host::Plugin& plugin, const Planes& input,
                                        std::uint64_t frames,
                                        std::span<const TimedEvent> events = {}) {
  const host::Description& d = plugin.description();
  const std::uint32_t size = d.block_size;
  Planes in(d.inputs, std::vector<float>(size)), out(d.outputs, std::vector<float>(size));
  std::vector<const float*> in_planes;
  std::vector<float*> out_planes;
  for (auto& p : in) in_planes.push_back(p.data());
  for (auto& p : out) out_planes.push_back(p.data());
  Rendered r{Planes(d.outputs), {}};
  for (auto& p : r.output) p.reserve(frames);
  std::vector<host::MidiEvent> midi;
  std::size_t next_event = 0;
  for (std::uint64_t at = 0; at < frames; at += size) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, frames - at));
    for (std::size_t k = 0; k < in.size(); ++k) {
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t f = at + i;
        in[k][i] = k < input.size() && f < input[k].size() ? input[k][f] : 0.0f;
      }
    }
    midi.clear();
    while (next_event < events.size() && events[next_event].frame < at + n) {
      host::MidiEvent e = events[next_event++].event;
      e.delta = static_cast<std::uint32_t>(events[next_event - 1].frame - at);
      midi.push_back(e);
    }
    auto processed = plugin.process(in_planes, out_planes, n, {}, midi);
    if (!processed) return std::unexpected(failed(std::move(processed.error())));
    r.block_seconds.push_back(processed->process_seconds);
    for (std::size_t k = 0; k < out.size(); ++k) {
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!std::isfinite(out[k][i]))
          return std::unexpected(failed(fmt::format("output channel {}, frame {} is {}", k,
                                                    at + i, out[k][i])));
      }
      r.output[k].insert(r.output[k].end(), out[k].begin(), out[k].begin() + n);
    }
  }
  return r;
}

Planes noise(std::uint32_t channels, std::uint64_t frames, std::uint64_t seed, float level = 0.5f) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<float> uniform(-level, level);
  Planes planes(channels, std::vector<float>(frames));
  for (auto& p : planes)
    for (float& s : p) s = uniform(random);
  return planes;
}

// A note on at `on` and off at `off`: the instruments' signal.
std::vector<TimedEvent> note(std::uint64_t on, std::uint64_t off, std::uint8_t key = 60) {
  return {{on, {0, 0x90, key, 100}}, {off, {0, 0x80, key, 0}}};
}

// The first frame at which any channel reaches `threshold`; nullopt when none does.
std::optional<std::uint64_t> onset(const Planes& planes, double threshold) {
  std::optional<std::uint64_t> first;
  for (const auto& p : planes) {
    for (std::uint64_t i = 0; i < p.size() && (!first || i < *first); ++i) {
      if (std::fabs(p[i]) >= threshold) first = i;
    }
  }
  return first;
}

double peak(const Planes& planes, std::uint64_t from = 0) {
  double level = 0;
  for (const auto& p : planes)
    for (std::uint64_t i = from; i < p.size(); ++i) level = std::max(level, double(std::fabs(p[i])));
  return level;
}

double max_difference(const Planes& a, const Planes& b) {
  double most = 0;
  for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k)
    for (std::size_t i = 0; i < std::min(a[k].size(), b[k].size()); ++i)
      most = std::max(most, double(std::fabs(a[k][i] - b[k][i])));
  return most;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

bool makes_sound(const Context& c) { return c.description.outputs > 0; }
bool takes_audio(const Context& c) { return c.description.inputs > 0; }

// The signal a test plays: noise for an effect, a note for an instrument (or an effect without
// inputs that takes MIDI).
struct Signal {
  Planes input;
  std::vector<TimedEvent> events;
};

Signal play(const Context& c, std::uint64_t frames, std::uint64_t seed) {
  if (takes_audio(c)) return {noise(c.description.inputs, frames, seed), {}};
  return {{}, note(0, frames)};
}

// --- MIDI timing -------------------------------------------------------------------------------

// One note at a frame that falls inside a block of every size tried, and the same note in
// blocks of 100 frames, where it is the first event of a block: a plug-in that honours event
// frames starts it at the same delay in every run.
constexpr std::uint64_t NOTE_FRAME = 24300;

Verdict midi_timing(const Context& c) {
  if (!makes_sound(c)) return skipped("the plug-in has no audio outputs");
  if (takes_audio(c) && !c.description.is_instrument) return skipped("not an instrument");
  struct Run {
    std::uint32_t block;
    std::uint64_t onset = 0;
  };
  std::vector<Run> runs{{100}, {BLOCK}, {64}, {4096}};
  for (Run& run : runs) {
    std::optional<std::uint64_t> found;
    Verdict v = with_plugin(c, RATE, run.block, [&](host::Plugin& plugin) -> Note {
      const auto events = note(NOTE_FRAME, NOTE_FRAME + 9600);
      auto r = render(plugin, {}, NOTE_FRAME + 8192, events);
      if (!r) return std::unexpected(r.error());
      const double level = std::max(1e-6, 1e-3 * peak(r->output));
      found = onset(r->output, level);
      return std::string();
    });
    if (v.status != Status::passed) return v;
    if (!found) return skipped("a note makes no sound (the plug-in may need more than MIDI)");
    run.onset = *found;
  }
  const Run& reference = runs.front();
  std::int64_t worst = 0;
  for (const Run& run : runs) {
    const auto moved = static_cast<std::int64_t>(run.onset) - static_cast<std::int64_t>(reference.onset);
    if (std::abs(moved) > TIMING_TOLERANCE) {
      const std::uint64_t offset = NOTE_FRAME % run.block;
      return failed(fmt::format(
          "a note at frame {} (frame {} of a block of {}) sounds at frame {}, {} frames {} than "
          "the same note at the start of a block (frame {}): the event's frame is not followed",
          NOTE_FRAME, offset, run.block, run.onset, std::abs(moved), moved < 0 ? "earlier" : "later",
          reference.onset));
    }
    worst = std::max(worst, std::abs(moved));
  }
  return passed(fmt::format(
      "a note at frame {} starts at frame {} in blocks of 64, 100, 512 and 4096 frames (within "
      "{} frames; {} allowed)",
      NOTE_FRAME, reference.onset, worst, TIMING_TOLERANCE));
}

// --- latency -----------------------------------------------------------------------------------

constexpr std::uint64_t IMPULSE_FRAME = 4800;

Verdict latency(const Context& c) {
  if (!takes_audio(c) || !makes_sound(c)) return skipped("the plug-in has no audio inputs or outputs");
  std::uint64_t measured = 0;
  double level = 0;
  Verdict v = with_plugin(c, RATE, BLOCK, [&](host::Plugin& plugin) -> Note {
    // Two seconds after the impulse covers a second of latency.
    Planes impulse(c.description.inputs, std::vector<float>(IMPULSE_FRAME + 1));
    for (auto& p : impulse) p[IMPULSE_FRAME] = 0.5f;
    auto r = render(plugin, impulse, IMPULSE_FRAME + 2 * 48000 + 4096);
    if (!r) return std::unexpected(r.error());
    std::uint64_t at = 0;
    for (const auto& p : r->output) {
      for (std::uint64_t i = 0; i < p.size(); ++i) {
        if (std::fabs(p[i]) > level) level = std::fabs(p[i]), at = i;
      }
    }
    measured = at >= IMPULSE_FRAME ? at - IMPULSE_FRAME : 0;
    return std::string();
  });
  if (v.status != Status::passed) return v;
  const std::uint64_t reported = c.description.latency_frames;
  if (level < 1e-6) return passed(fmt::format("reports {} frames; an impulse gives no output", reported));
  const auto off = static_cast<std::int64_t>(measured) - static_cast<std::int64_t>(reported);
  if (reported > 0 && std::abs(off) > LATENCY_TOLERANCE) {
    return failed(fmt::format(
        "reports a latency of {} frames, measured {} frames from an impulse ({} frames {})",
        reported, measured, std::abs(off), off < 0 ? "less" : "more"));
  }
  if (reported == 0 && measured > LATENCY_TOLERANCE) {
    return passed(fmt::format(
        "measured {} frames from an impulse; reports 0 when opened (a plug-in may report its "
        "latency only once it processes)",
        measured));
  }
  return passed(fmt::format("reports {} frames, measured {} frames from an impulse", reported, measured));
}

// --- determinism -------------------------------------------------------------------------------

Verdict determinism(const Context& c) {
  if (!makes_sound(c)) return skipped("the plug-in has no audio outputs");
  const std::uint64_t frames = 48000;
  const Signal signal = play(c, frames, c.settings.seed);
  json::Value state;
  Planes first;
  Verdict v = with_plugin(c, RATE, BLOCK, [&](host::Plugin& plugin) -> Note {
    std::mt19937_64 random(c.settings.seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (std::size_t p = 0; p < c.description.parameters.size(); ++p) {
      if (auto set = plugin.set_parameter(p, uniform(random)); !set)
        return std::unexpected(failed(std::move(set.error())));
    }
    auto saved = plugin.save_state();
    if (!saved) return std::unexpected(failed(std::move(saved.error())));
    state = std::move(*saved);
    auto r = render(plugin, signal.input, frames, signal.events);
    if (!r) return std::unexpected(r.error());
    first = std::move(r->output);
    return std::string();
  });
  if (v.status != Status::passed) return v;
  const char* runs[] = {"after its state was loaded in a fresh worker",
                        "after reopening and loading the state once more"};
  double worst = 0;
  for (const char* what : runs) {
    Planes again;
    Verdict w = with_plugin(c, RATE, BLOCK, [&](host::Plugin& plugin) -> Note {
      if (auto loaded = plugin.load_state(state); !loaded)
        return std::unexpected(failed(std::move(loaded.error())));
      auto r = render(plugin, signal.input, frames, signal.events);
      if (!r) return std::unexpected(r.error());
      again = std::move(r->output);
      return std::string();
    });
    if (w.status != Status::passed) return w;
    const double difference = max_difference(first, again);
    if (difference > SAME_OUTPUT) {
      return failed(fmt::format(
          "the output {} differs by up to {:.3g} ({:.1f} dBFS; at most {:.0f} dBFS allowed)", what,
          difference, db(difference), db(SAME_OUTPUT)));
    }
    worst = std::max(worst, difference);
  }
  return passed(fmt::format(
      "1 s of output the same after a state reload in a fresh worker and after reopening "
      "(largest difference {}; {:.0f} dBFS allowed)",
      worst == 0 ? std::string("none") : fmt::format("{:.2g}", worst), db(SAME_OUTPUT)));
}

// --- denormals and tail ------------------------------------------------------------------------

// Two workers side by side: one has had a second of signal and three of silence, so its
// tail has decayed as far as it goes, the other has had only silence. Their silent blocks then
// alternate, so both meet the same load on the machine: what one costs more than the other is
// what its decayed state costs (subnormal numbers, when the plug-in does not flush them).
Verdict denormals(const Context& c) {
  if (!makes_sound(c)) return skipped("the plug-in has no audio outputs");
  auto options = host_options(c.settings.worker);
  if (!options) return failed(std::move(options.error()));
  auto decayed = host::Plugin::open(c.settings.plugin, RATE, BLOCK, *options);
  if (!decayed) return failed(std::move(decayed.error()));
  auto fresh = host::Plugin::open(c.settings.plugin, RATE, BLOCK, *options);
  if (!fresh) return failed(std::move(fresh.error()));
  const std::uint64_t sound = 48000, silence = 3 * 48000;
  const Signal signal = play(c, sound, c.settings.seed);
  auto before = render(*decayed, signal.input, sound + silence, signal.events);
  if (!before) return before.error();
  if (auto warm = render(*fresh, {}, 16 * BLOCK); !warm) return warm.error();
  std::vector<double> decayed_seconds, fresh_seconds;
  for (int round = 0; round < 200; ++round) {
    auto a = render(*decayed, {}, BLOCK);
    if (!a) return a.error();
    auto b = render(*fresh, {}, BLOCK);
    if (!b) return b.error();
    decayed_seconds.push_back(a->block_seconds.front());
    fresh_seconds.push_back(b->block_seconds.front());
  }
  for (host::Plugin* plugin : {&*decayed, &*fresh}) {
    if (auto closed = plugin->close(); !closed) return failed(std::move(closed.error()));
  }
  const double slow = median(decayed_seconds), base = median(fresh_seconds);
  const double factor = slow / std::max(base, 1e-9);
  const std::string figures = fmt::format(
      "{:.1f} µs per silent block of {} after a decayed tail, {:.1f} µs in a worker that had only "
      "silence ({:.2f}×; medians of 200 blocks taken in turn)",
      slow * 1e6, BLOCK, base * 1e6, factor);
  if (factor > DENORMAL_FACTOR && slow - base > DENORMAL_FLOOR_SECONDS) {
    return failed(fmt::format("a decayed tail makes silence slow (subnormal numbers): {}; at most {:.1f}× allowed",
                              figures, DENORMAL_FACTOR));
  }
  return passed(fmt::format("{}; at most {:.1f}× allowed", figures, DENORMAL_FACTOR));
}

Verdict tail(const Context& c) {
  if (!makes_sound(c)) return skipped("the plug-in has no audio outputs");
  const std::uint64_t sound = 48000;
  const auto silence = static_cast<std::uint64_t>((TAIL_SECONDS + 2) * RATE);
  std::optional<std::uint64_t> last_loud;
  Verdict v = with_plugin(c, RATE, 4096, [&](host::Plugin& plugin) -> Note {
    const Signal signal = play(c, sound, c.settings.seed);
    auto r = render(plugin, signal.input, sound + silence, signal.events);
    if (!r) return std::unexpected(r.error());
    for (const auto& p : r->output) {
      for (std::uint64_t i = p.size(); i-- > 0;) {
        if (std::fabs(p[i]) >= TAIL_LEVEL) {
          if (!last_loud || i > *last_loud) last_loud = i;
          break;
        }
      }
    }
    return std::string();
  });
  if (v.status != Status::passed) return v;
  const double seconds = last_loud && *last_loud >= sound ? double(*last_loud + 1 - sound) / RATE : 0;
  const std::string after = fmt::format("after 1 s of {}", takes_audio(c) ? "noise" : "a note");
  if (last_loud && *last_loud + 1 >= sound + silence) {
    return failed(fmt::format("{} the output is still above {:.0f} dBFS {:.0f} s later", after,
                              db(TAIL_LEVEL), (TAIL_SECONDS + 2)));
  }
  if (seconds > TAIL_SECONDS) {
    return failed(fmt::format("{} the output falls below {:.0f} dBFS only after {:.2f} s (at most {:.0f} s allowed)",
                              after, db(TAIL_LEVEL), seconds, TAIL_SECONDS));
  }
  return passed(fmt::format("{} the output is below {:.0f} dBFS within {:.3f} s (at most {:.0f} s allowed)",
                            after, db(TAIL_LEVEL), seconds, TAIL_SECONDS));
}

// --- rates and block sizes ---------------------------------------------------------------------

Verdict rates_and_sizes(const Context& c) {
  if (!makes_sound(c)) return skipped("the plug-in has no audio outputs");
  const std::uint64_t frames = 24000;
  const Signal signal = play(c, frames, c.settings.seed);
  struct Run {
    double rate;
    std::uint32_t block;
  };
  // The rate and the size change from one run to the next; the three at 48 kHz must agree.
  const Run runs[] = {{44100, 64}, {48000, 4096}, {96000, 128}, {48000, 64}, {22050, 1000}, {48000, 512}};
  std::optional<Planes> reference;
  double worst = 0;
  std::string level_notes;
  for (const Run& run : runs) {
    Planes out;
    Verdict v = with_plugin(c, run.rate, run.block, [&](host::Plugin& plugin) -> Note {
      auto r = render(plugin, signal.input, frames, signal.events);
      if (!r) return std::unexpected(r.error());
      out = std::move(r->output);
      return std::string();
    });
    if (v.status != Status::passed) {
      v.note = fmt::format("at {} Hz in blocks of {}: {}", run.rate, run.block, v.note);
      return v;
    }
    if (run.rate != 48000) continue;
    if (!reference) {
      reference = std::move(out);
      continue;
    }
    const double difference = max_difference(*reference, out);
    worst = std::max(worst, difference);
  }
  // Processing that depends on the block size (control rates, block-wise smoothing) is the
  // plug-in's own design, so the difference is reported, not held against it.
  return passed(fmt::format(
      "22.05, 44.1, 48 and 96 kHz with blocks of 64 to 4096 frames in turn, every sample finite; "
      "at 48 kHz blocks of 64, 512 and 4096 {}",
      worst <= SAME_OUTPUT ? std::string("give the same output")
                           : fmt::format("differ by up to {:.3g} ({:.1f} dBFS)", worst, db(worst))));
}

// --- damaged states ----------------------------------------------------------------------------

// Variants of a saved state as a broken file or a hostile host would hand them over.
std::vector<std::pair<std::string, json::Value>> damaged(const json::Value& state, int count,
                                                         std::uint64_t seed) {
  std::vector<std::pair<std::string, json::Value>> out;
  const json::Object& object = *state.if_object();
  std::mt19937_64 random(seed);
  auto with = [&](const char* key, json::Value value) {
    json::Object copy = object;
    copy[key] = std::move(value);
    return json::Value(std::move(copy));
  };
  const json::Value* data = json::find(object, "data");
  if (data != nullptr && data->if_string() != nullptr) {
    const auto bytes = base64::decode(*data->if_string()).value_or(std::vector<std::uint8_t>{1});
    auto encoded = [](const std::vector<std::uint8_t>& b) {
      std::string text;
      base64::encode_append(b.data(), b.size(), text);
      return json::Value(std::move(text));
    };
    auto half = bytes;
    half.resize(std::max<std::size_t>(1, bytes.size() / 2));
    auto longer = bytes;
    for (int i = 0; i < 64; ++i) longer.push_back(static_cast<std::uint8_t>(random()));
    out.emplace_back("the chunk cut in half", with("data", encoded(half)));
    out.emplace_back("the chunk with 64 random bytes added", with("data", encoded(longer)));
    out.emplace_back("one byte of the chunk", with("data", encoded({bytes.front()})));
    out.emplace_back("the chunk's bytes all 0xFF", with("data", encoded(std::vector<std::uint8_t>(bytes.size(), 0xFF))));
    for (int i = 0; i < count; ++i) {
      auto flipped = bytes;
      for (int k = 0; k < 1 + i; ++k) flipped[random() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
      out.emplace_back(fmt::format("the chunk with {} bits flipped", 1 + i), with("data", encoded(flipped)));
    }
    std::vector<std::uint8_t> noise_bytes(std::max<std::size_t>(bytes.size(), 16));
    for (auto& b : noise_bytes) b = static_cast<std::uint8_t>(random());
    out.emplace_back("random bytes for a chunk", with("data", encoded(noise_bytes)));
    out.emplace_back("the chunk as the program chunk", with("scope", std::int64_t{1}));
    return out;
  }
  const json::Value* values = json::find(object, "values");
  const std::size_t n = values && values->if_array() ? values->if_array()->size() : 0;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int i = 0; i < count; ++i) {
    json::Array random_values;
    for (std::size_t p = 0; p < n; ++p) random_values.emplace_back(i % 2 ? std::round(uniform(random)) : uniform(random));
    out.emplace_back(fmt::format("random values {}", i + 1), with("values", std::move(random_values)));
  }
  json::Array high(n, json::Value(1.5)), fewer(n > 0 ? n - 1 : 0, json::Value(0.5));
  out.emplace_back("values of 1.5", with("values", std::move(high)));
  out.emplace_back("one value too few", with("values", std::move(fewer)));
  out.emplace_back("a program past the last", with("program", std::int64_t{1} << 40));
  out.emplace_back("a document of the other kind", with("kind", "chunk"));
  return out;
}

Verdict damaged_states(const Context& c) {
  json::Value state;
  Verdict v = with_plugin(c, RATE, BLOCK, [&](host::Plugin& plugin) -> Note {
    auto saved = plugin.save_state();
    if (!saved) return std::unexpected(failed(std::move(saved.error())));
    state = std::move(*saved);
    return std::string();
  });
  if (v.status != Status::passed) return v;
  const auto cases = damaged(state, 2 + c.settings.strictness / 2, c.settings.seed);
  int accepted = 0, refused = 0;
  for (const auto& [what, document] : cases) {
    auto options = host_options(c.settings.worker);
    if (!options) return failed(std::move(options.error()));
    auto plugin = host::Plugin::open(c.settings.plugin, RATE, BLOCK, *options);
    if (!plugin) return failed(std::move(plugin.error()));
    auto loaded = plugin->load_state(document);
    if (!loaded) {
      // A refusal in the worker's words is the right answer; a crash or a hang is not.
      const bool clean = loaded.error().kind == host::ErrorKind::refused &&
                         loaded.error().message.find("crashed") == std::string::npos;
      if (!clean) {
        Verdict f = failed(std::move(loaded.error()));
        f.note = what + ": " + f.note;
        return f;
      }
      ++refused;
      continue;
    }
    const Signal signal = play(c, 4 * BLOCK, c.settings.seed);
    if (auto r = render(*plugin, signal.input, 4 * BLOCK, signal.events); !r) {
      Verdict f = r.error();
      f.note = what + ", loaded, then: " + f.note;
      return f;
    }
    if (auto closed = plugin->close(); !closed) {
      Verdict f = failed(std::move(closed.error()));
      f.note = what + ", loaded, then: " + f.note;
      return f;
    }
    ++accepted;
  }
  return passed(fmt::format("{} damaged {} states: {} refused by the worker, {} loaded and processed",
                            cases.size(), json::find(*state.if_object(), "data") ? "chunk" : "parameter",
                            refused, accepted));
}

// --- CPU per block -----------------------------------------------------------------------------

Verdict cpu_per_block(const Context& c) {
  std::vector<std::uint32_t> sizes{32, 128, 512, 2048, 8192};
  std::vector<std::string> figures;
  for (std::uint32_t size : sizes) {
    double seconds = 0;
    Verdict v = with_plugin(c, RATE, size, [&](host::Plugin& plugin) -> Note {
      const std::uint64_t frames = std::max<std::uint64_t>(48000, 16ull * size);
      const Signal signal = play(c, frames, c.settings.seed);
      auto r = render(plugin, signal.input, frames, signal.events);
      if (!r) return std::unexpected(r.error());
      seconds = median(std::vector<double>(r->block_seconds.begin() + 2, r->block_seconds.end()));
      return std::string();
    });
    if (v.status != Status::passed) return v;
    const double real_time = size / RATE;
    if (seconds > real_time) {
      return failed(fmt::format("{:.0f} µs per block of {} frames, slower than real time ({:.0f} µs)",
                                seconds * 1e6, size, real_time * 1e6));
    }
    figures.push_back(fmt::format("{}: {:.0f} µs ({:.0f}×)", size, seconds * 1e6, real_time / std::max(seconds, 1e-9)));
  }
  std::string note = "median per block at 48 kHz, times real time: ";
  for (std::size_t i = 0; i < figures.size(); ++i) note += (i ? ", " : "") + figures[i];
  return passed(note);
}

}  // namespace

std::vector<Check> measuring_checks() {
  return {{"midi timing", midi_timing},   {"latency", latency},
          {"determinism", determinism},   {"denormals", denormals},
          {"tail", tail},                 {"rates and block sizes", rates_and_sizes},
          {"damaged states", damaged_states}, {"cpu per block", cpu_per_block}};
}

}  // namespace orvane::cli::validate
