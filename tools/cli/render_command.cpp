// render: an audio file (and MIDI, automation, settings) through the plug-in into another file.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>

#include "commands.hpp"
#include "dual_mono.hpp"
#include "interrupt.hpp"
#include "plugin_render/plugin_processor.hpp"
#include "render/job.hpp"
#include "render/layout.hpp"
#include "render/midi_out.hpp"
#include "render/progress.hpp"
#include "render/resample.hpp"
#include "state_files.hpp"

namespace orvane::cli {

using plugin_render::learn_latency;
using plugin_render::PluginProcessor;
using plugin_render::trimmed_midi;

namespace {

struct RenderCommandOptions {
  OpenOptions open;  // the plug-in and the worker; rate and size come from the render options
  std::optional<std::string> input;
  std::string output;
  std::optional<std::string> format;
  std::optional<int> bits;
  bool float_samples = false;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> output_rate;
  std::uint32_t block_size = 512;
  std::size_t depth = render::DEFAULT_DEPTH;
  bool mix = false;
  std::optional<std::string> midi;
  std::optional<std::string> length;
  std::optional<std::string> tail;
  std::vector<std::string> params;
  std::optional<std::string> automation;
  std::optional<std::string> state;
  std::optional<std::string> save_state;
  std::optional<std::string> program;
  std::optional<std::string> preset;
  bool ignore_id = false;
  bool latency_compensate = false;
  bool quiet = false;
  bool allow_truncated = false;
  bool dither = false;
  bool normalize = false;
  std::optional<std::string> tempo;
  std::optional<std::string> time_signature;
  std::optional<std::string> sidechain;
  std::optional<std::string> outputs;
  bool dual_mono = false;
  std::optional<std::string> midi_out;
  std::uint32_t min_split = 0;
};

CLI::Validator duration_check() {
  return text_check([](std::string_view text) { return render::parse_duration(text); }, "DURATION");
}

void add_options(CLI::App& command, RenderCommandOptions& o) {
  add_open_options(command, o.open, false);
  command
      .add_option("-i,--input", o.input,
                  "Input audio file (WAV, AIFF or FLAC; - reads standard input)")
      ->check(input_path_check());
  command.add_option("-o,--output", o.output,
                     "Output audio file (- writes WAV or FLAC to standard output); a plug-in "
                     "without audio outputs takes --midi-out instead");
  command.add_option("--format", o.format, "Output file type (default: from the extension)")
      ->check(CLI::IsMember({"wav", "aiff", "flac"}, CLI::ignore_case));
  auto* bits = command
                   .add_option("--bits", o.bits,
                               "Integer output samples of 16, 24 or 32 bits (default: the "
                               "input's format, else 32-bit float)")
                   ->check(CLI::IsMember({16, 24, 32}));
  command.add_flag("--float", o.float_samples, "32-bit float output samples")->excludes(bits);
  command
      .add_option("--sample-rate", o.sample_rate,
                  "Rate the plug-in runs at (default: the input's, else 48000); the input is "
                  "converted to it")
      ->check(CLI::Range(1u, 1536000u));
  command
      .add_option("--output-rate", o.output_rate,
                  "Rate of the output file (default: the input's, else the plug-in's)")
      ->check(CLI::Range(1u, 1536000u));
  command.add_option("--block-size", o.block_size, "Frames per block")
      ->check(CLI::Range(1u, render::MAX_BLOCK_SIZE))
      ->capture_default_str();
  command.add_option("--depth", o.depth, "Blocks in flight to the worker")
      ->check(CLI::Range(std::size_t{1}, render::MAX_DEPTH))
      ->capture_default_str();
  command.add_flag("--mix", o.mix, "Average a file of several channels into a mono input");
  command
      .add_option("--midi", o.midi,
                  "MIDI to play: a Standard MIDI File, or a MIDI list when the name ends in .json")
      ->check(input_path_check());
  auto* length =
      command
          .add_option("--length", o.length,
                      "Length of the output: seconds (2.5, 2.5s) or samples (96000samples)")
          ->check(duration_check());
  command
      .add_option("--tail", o.tail,
                  "Time rendered after the input's end (default 0) or the MIDI's (default 2 s)")
      ->check(duration_check())
      ->excludes(length);
  command
      .add_option("--param", o.params,
                  "Set a parameter before the render: INDEX_OR_NAME=VALUE, VALUE normalised "
                  "0 to 1 (repeatable)")
      ->check(parameter_setting_check());
  command.add_option("--automation", o.automation, "Automation document (JSON)")
      ->check(input_path_check());
  command.add_option("--program", o.program,
                     "Program to select before the render (and before --state): its number or "
                     "its name");
  command.add_option("--state", o.state, "State document to load before the render")
      ->check(input_path_check());
  command.add_option("--save-state", o.save_state, "Save the state after the render to this file");
  command
      .add_option("--preset", o.preset,
                  "Preset (.fxp, .fxb) or state document loaded before the render, after --state "
                  "and before --param")
      ->check(CLI::ExistingFile);
  command.add_flag("--ignore-id", o.ignore_id,
                   "Load a preset saved for a plug-in of another unique ID");
  command.add_flag("--latency-compensate", o.latency_compensate,
                   "Trim the plug-in's reported latency from the start of the output");
  command.add_flag("-q,--quiet", o.quiet, "No progress bar and no summary line");
  command.add_flag("--allow-truncated", o.allow_truncated,
                   "Render an input that holds less than its header declares, with a warning");
  command.add_flag("--dither", o.dither, "Triangular dither for 16-bit integer output");
  command.add_flag("--normalize", o.normalize,
                   "Scale the whole output so that its peak is at full scale");
  command
      .add_option("--tempo", o.tempo,
                  "Tempo of the plug-in's transport in BPM (default: the MIDI file's tempo map, "
                  "else 120)")
      ->check(text_check([](std::string_view t) { return render::parse_tempo(t); }, "BPM"));
  command.add_option("--time-signature", o.time_signature, "Meter of the transport, N/D (4/4)")
      ->check(
          text_check([](std::string_view t) { return render::parse_time_signature(t); }, "N/D"));
  command
      .add_option("--sidechain", o.sidechain,
                  "Audio file for the plug-in's inputs after the input file's channels")
      ->check(input_path_check());
  command
      .add_option("--outputs", o.outputs,
                  "The plug-in's outputs to write, from 1 (1,2; default all)")
      ->check(text_check([](std::string_view t) { return render::parse_output_list(t); }, "LIST"));
  command.add_flag("--dual-mono", o.dual_mono,
                   "Run a mono-input plug-in as two instances, one per channel of a stereo file");
  command.add_option("--midi-out", o.midi_out,
                     "Write the MIDI the plug-in sends to this Standard MIDI File");
  command
      .add_option("--min-split", o.min_split,
                  "Split blocks where automation changes, into parts of at least this many "
                  "frames (default 0: automation applies at each block's first sample)")
      ->check(CLI::Range(0u, render::MAX_BLOCK_SIZE));
}

bool is_midi_list(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".json";
}

// The library's options from the command line's; their texts were checked while parsing.
render::RenderOptions render_options(const RenderCommandOptions& o) {
  render::RenderOptions r;
  if (o.input) r.input = *o.input;
  r.output = o.output;
  if (o.format) r.output_type = render::parse_file_type(*o.format).value();
  // A MIDI render writes no audio file: any type will do for the checks that expect one.
  if (o.output.empty()) r.output_type = render::FileType::wav;
  if (o.bits) r.output_format = render::parse_sample_format(std::to_string(*o.bits)).value();
  if (o.float_samples) r.output_format = render::SampleFormat::float32;
  if (o.midi) (is_midi_list(*o.midi) ? r.midi_list : r.midi_file) = *o.midi;
  if (o.automation) r.automation = *o.automation;
  for (const std::string& text : o.params)
    r.settings.push_back(*render::parse_parameter_setting(text));
  if (o.length) r.length = *render::parse_duration(*o.length);
  if (o.tail) r.tail = *render::parse_duration(*o.tail);
  r.sample_rate = o.sample_rate;
  r.output_rate = o.output_rate;
  r.block_size = o.block_size;
  r.mix = o.mix;
  r.depth = o.depth;
  if (o.allow_truncated) r.truncated = render::Truncated::warn;
  r.writing.dither = o.dither;
  r.writing.normalize = o.normalize;
  if (o.tempo) r.tempo = *render::parse_tempo(*o.tempo);
  if (o.time_signature) r.meter = *render::parse_time_signature(*o.time_signature);
  if (o.sidechain) r.sidechain = *o.sidechain;
  if (o.outputs) r.outputs = *render::parse_output_list(*o.outputs);
  r.min_split = o.min_split;
  return r;
}

std::string format_text(render::FileType type, render::SampleFormat format) {
  static constexpr const char* TYPES[] = {"WAV", "AIFF", "FLAC"};
  static constexpr const char* FORMATS[] = {"16-bit", "24-bit", "32-bit", "32-bit float"};
  return fmt::format("{} {}", FORMATS[static_cast<int>(format)], TYPES[static_cast<int>(type)]);
}

void warn_about_midi(const render::PlanStats& stats) {
  if (stats.delayed_events > 0) {
    fmt::print(stderr,
               "orvane-vst2 render: warning: {} MIDI events did not fit their block (at most {} "
               "a block) and were sent at the start of a later one\n",
               stats.delayed_events, render::MAX_BLOCK_EVENTS);
  }
  if (stats.dropped_events > 0) {
    fmt::print(stderr,
               "orvane-vst2 render: warning: {} MIDI events at or after the end of the render "
               "were not sent\n",
               stats.dropped_events);
  }
}

// The plug-in as the render loop sees it: two instances side by side for --dual-mono; one
// silent output for a plug-in without any (its render is its MIDI).
render::PluginShape shape_of(const host::Description& d, std::uint64_t latency, bool dual_mono) {
  const std::uint32_t instances = dual_mono ? 2 : 1;
  render::PluginShape shape{d.inputs * instances,
                            std::max<std::uint32_t>(d.outputs, 1) * instances,
                            d.is_instrument,
                            latency,
                            {}};
  for (const host::Parameter& p : d.parameters) shape.parameter_names.push_back(p.name);
  return shape;
}

// What the plug-in's shape and the command line together rule out, said in the command line's
// terms.
std::optional<std::string> layout_problem(const RenderCommandOptions& o, const host::Description& d,
                                          std::optional<std::uint32_t> file_channels) {
  if (d.outputs == 0 && !o.output.empty()) {
    return "The plug-in has no audio outputs: it renders MIDI only, to --midi-out";
  }
  if (d.outputs > 0 && o.output.empty()) {
    return fmt::format("The plug-in has {} audio outputs: give an output file (-o)", d.outputs);
  }
  if (o.dual_mono && (d.inputs != 1 || file_channels != 2u)) {
    return "--dual-mono runs a plug-in of one input on a file of two channels";
  }
  if (!o.dual_mono && !o.mix && !o.sidechain && d.inputs == 1 && file_channels > 1u) {
    return fmt::format(
        "The input file has {} channels and the plug-in one input: ask for a mix to average them "
        "(--mix), or for one instance of the plug-in per channel (--dual-mono)",
        *file_channels);
  }
  if (!o.sidechain && file_channels && *file_channels >= 1 && *file_channels < d.inputs &&
      !(*file_channels == 1 && d.inputs == 2)) {
    return fmt::format(
        "The input file has {} channels and the plug-in {} inputs: give the others a sidechain "
        "file (--sidechain)",
        *file_channels, d.inputs);
  }
  return std::nullopt;
}

// Standard input is read by one option only, and standard output written by one: "-" given
// twice is a usage error that names both options.
std::optional<std::string> standard_stream_problem(const RenderCommandOptions& o) {
  const std::optional<std::string> output =
      o.output.empty() ? std::nullopt : std::optional<std::string>(o.output);
  const std::pair<const char*, const std::optional<std::string>*> reads[] = {
      {"-i", &o.input},      {"--midi", &o.midi},     {"--automation", &o.automation},
      {"--state", &o.state}, {"--preset", &o.preset}, {"--sidechain", &o.sidechain}};
  const std::pair<const char*, const std::optional<std::string>*> writes[] = {
      {"-o", &output}, {"--save-state", &o.save_state}, {"--midi-out", &o.midi_out}};
  const auto twice =
      [](std::span<const std::pair<const char*, const std::optional<std::string>*>> options)
      -> std::optional<std::string> {
    const char* first = nullptr;
    for (const auto& [name, value] : options) {
      if (!*value || **value != "-") continue;
      if (first) return fmt::format("{} and {}", first, name);
      first = name;
    }
    return std::nullopt;
  };
  if (auto both = twice(reads)) return "standard input (-) can be read once, not by " + *both;
  if (auto both = twice(writes)) return "standard output (-) can take one file, not " + *both;
  return std::nullopt;
}

void warn(const std::string& text) {
  fmt::print(stderr, "orvane-vst2 render: warning: {}\n", text);
}

// The render's end by a signal: the progress line ends, and one line says what stopped.
int report_interrupted(render::ProgressBar& progress, std::uint64_t done, std::uint32_t rate) {
  progress.end_line();
  fmt::print(stderr,
             "orvane-vst2 render: interrupted by {} after {:.1f} s of audio; the output was not "
             "written\n",
             interrupt_name(), static_cast<double>(done) / rate);
  return interrupted_exit_code();
}

int run_render(const RenderCommandOptions& o) {
  handle_interrupts(OnInterrupt::wind_down);
  const render::RenderOptions options = render_options(o);
  // A missing plug-in, input or output folder fails here, before a worker starts.
  if (auto found = check_plugin_file(o.open.plugin); !found) {
    return report_failure("render", found.error());
  }
  if (auto problem = standard_stream_problem(o)) {
    fmt::print(stderr, "orvane-vst2 render: {}\n", *problem);
    return host::EXIT_USAGE;
  }
  if (o.output.empty() && !o.midi_out) {
    fmt::print(stderr,
               "orvane-vst2 render: --output is required (or --midi-out alone, for a plug-in "
               "without audio outputs)\n");
    return host::EXIT_USAGE;
  }
  // Without an audio file to write, nothing is streamed: a MIDI render is short.
  auto sources = o.output.empty() ? render::load_sources(options) : render::open_sources(options);
  if (!sources) return report_failure("render", sources.error());
  std::optional<render::OutputTarget> state_target;
  if (o.save_state) {
    auto target = render::OutputTarget::prepare(*o.save_state);
    if (!target) return report_failure("render", "--save-state: " + target.error());
    state_target.emplace(std::move(*target));
  }
  std::optional<render::OutputTarget> midi_target;
  if (o.midi_out) {
    auto target = render::OutputTarget::prepare(*o.midi_out);
    if (!target) return report_failure("render", "--midi-out: " + target.error());
    midi_target.emplace(std::move(*target));
  }
  std::optional<json::Value> state;
  if (o.state) {
    auto document = read_json(*o.state);
    if (!document) return report_failure("render", "--state: " + document.error());
    state = std::move(*document);
  }
  auto progress = render::ProgressBar::for_stderr(o.quiet, sources->plugin_rate, 0.0);
  progress.stage("starting the worker");
  const auto failed = [&](auto&& reported) {
    progress.end_line();
    if (interrupt_requested()) return report_interrupted(progress, 0, sources->plugin_rate);
    return reported();
  };

  const auto start = std::chrono::steady_clock::now();
  auto settings = host_options(o.open.worker, host::ProcessGroup::new_group);
  if (!settings) return failed([&] { return report(settings.error()); });
  settings->offline = true;
  auto plugin =
      host::Plugin::open(o.open.plugin, sources->plugin_rate, options.block_size, *settings);
  if (!plugin) return failed([&] { return report(plugin.error()); });
  if (auto problem = layout_problem(o, plugin->description(), render::input_channels(*sources))) {
    return failed([&] { return report_failure("render", *problem); });
  }
  // The second instance of --dual-mono, set up as the first.
  std::optional<host::Plugin> right;
  if (o.dual_mono) {
    auto opened =
        host::Plugin::open(o.open.plugin, sources->plugin_rate, options.block_size, *settings);
    if (!opened) return failed([&] { return report(opened.error()); });
    right = std::move(*opened);
  }
  const std::chrono::duration<double> worker_start = std::chrono::steady_clock::now() - start;
  for (host::Plugin* instance : {&*plugin, right ? &*right : nullptr}) {
    if (!instance) continue;
    if (o.program) {
      auto program = resolve_program(*o.program, instance->description());
      if (!program) return failed([&] { return report_failure("render", program.error()); });
      if (auto selected = instance->select_program(*program); !selected) {
        return failed([&] { return report(selected.error()); });
      }
    }
    if (state) {
      if (auto loaded = instance->load_state(*state); !loaded) {
        return failed([&] { return report(loaded.error()); });
      }
    }
    if (o.preset) {
      if (auto loaded = load_state_file(*instance, *o.preset, o.ignore_id); !loaded) {
        return failed([&] { return report("render", loaded.error()); });
      }
    }
  }
  // The latency in force once the plug-in runs: some set it only in their first blocks.
  std::uint64_t latency = 0;
  if (o.latency_compensate) {
    for (host::Plugin* instance : {&*plugin, right ? &*right : nullptr}) {
      if (!instance) continue;
      auto learned = learn_latency(*instance, options.block_size);
      if (!learned) return failed([&] { return report(learned.error()); });
      latency = std::max(latency, *learned);
    }
  }
  auto job =
      render::plan_render(options, *sources, shape_of(plugin->description(), latency, o.dual_mono));
  if (!job) return failed([&] { return report_failure("render", job.error()); });

  const render::Timeline* timeline = sources->timeline ? &*sources->timeline : nullptr;
  PluginProcessor single(*plugin, timeline);
  std::optional<PluginProcessor> second;
  std::optional<DualMonoProcessor> dual;
  if (right) {
    second.emplace(*right, timeline);
    dual.emplace(single, *second, plugin->description().outputs);
  }
  render::BlockProcessor& processor = dual ? static_cast<render::BlockProcessor&>(*dual) : single;
  std::uint64_t done_frames = 0;
  const auto render_start = std::chrono::steady_clock::now();
  const auto on_progress = [&](std::uint64_t done, std::uint64_t total) {
    done_frames = done;
    progress.update(done, total);
  };
  std::expected<render::StreamReport, std::string> rendered;
  if (o.output.empty()) {
    auto in_memory = render::run_render(*job, *sources, processor, on_progress);
    if (in_memory) {
      rendered = render::StreamReport{};
    } else {
      rendered = std::unexpected(std::move(in_memory.error()));
    }
  } else {
    rendered =
        render::stream_render(*job, *sources, processor, on_progress, &interrupt_requested());
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - render_start;
  if (!rendered && interrupt_requested()) {
    return report_interrupted(progress, done_frames, sources->plugin_rate);
  }
  progress.finish();
  if (!rendered) {
    for (const PluginProcessor* p : {&single, second ? &*second : nullptr}) {
      if (p && p->error()) return report(*p->error());
    }
    return report_failure("render", rendered.error());
  }
  if (o.midi_out) {
    const std::uint16_t ticks = sources->ticks_per_quarter != 0 ? sources->ticks_per_quarter
                                                                : render::DEFAULT_TICKS_PER_QUARTER;
    auto written = render::write_midi_file(
        *midi_target, trimmed_midi(single.midi_out(), job->settings.length.trim_frames),
        *sources->timeline, ticks, job->settings.length.output_frames);
    if (!written) return report_failure("render", written.error());
  }
  warn_about_midi(job->planner.stats());
  if (rendered->warning) warn(*rendered->warning);
  if (rendered->clipped_samples > 0) {
    warn(fmt::format("{} samples were beyond full scale and clipped in the {} output",
                     rendered->clipped_samples,
                     format_text(sources->output_type, sources->output_format)));
  }
  if (rendered->normalize_gain && !o.quiet) {
    fmt::print(stderr, "orvane-vst2 render: normalised: scaled by {:.6g} ({:+.2f} dB)\n",
               *rendered->normalize_gain, 20 * std::log10(*rendered->normalize_gain));
  }
  if (o.save_state) {
    auto saved = plugin->save_state();
    if (!saved) return report(saved.error());
    if (auto written = write_json(*state_target, *saved); !written) {
      return report_failure("render", written.error());
    }
  }
  if (auto closed = plugin->close(); !closed) return report(closed.error());
  if (right) {
    if (auto closed = right->close(); !closed) return report(closed.error());
  }
  if (!o.quiet && !o.output.empty()) {
    const double seconds = static_cast<double>(rendered->frames) / sources->output_rate;
    const std::string where = sources->output_target->direct()
                                  ? sources->output_target->name()
                                  : std::filesystem::absolute(o.output).lexically_normal().string();
    // The audio may be on standard output: the summary then goes to standard error.
    std::FILE* summary = o.output == "-" ? stderr : stdout;
    fmt::print(summary,
               "wrote {}: {:.3f} s, {} channels at {} Hz, {}; rendered in {:.2f} s ({:.0f}x real "
               "time; worker start {:.2f} s, plug-in {:.2f} s)\n",
               where, seconds, job->written_outputs.size(), sources->output_rate,
               format_text(sources->output_type, sources->output_format), took.count(),
               seconds / std::max(took.count(), 1e-9), worker_start.count(),
               single.process_seconds() + (second ? second->process_seconds() : 0.0));
  }
  return host::EXIT_OK;
}

}  // namespace

Command add_render_command(CLI::App& program) {
  auto options = std::make_shared<RenderCommandOptions>();
  CLI::App* command = program.add_subcommand(
      "render", "Render an input file (and MIDI, automation, settings) through the plug-in");
  add_options(*command, *options);
  return {command, [options] { return run_render(*options); }};
}

}  // namespace orvane::cli
