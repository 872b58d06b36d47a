// render: an audio file (and MIDI, automation, settings) through the plug-in into another file.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "commands.hpp"
#include "plugin_processor.hpp"
#include "render/job.hpp"
#include "render/progress.hpp"
#include "render/resample.hpp"

namespace orvane::cli {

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
  std::size_t depth = 2;
  bool mix = false;
  std::optional<std::string> midi;
  std::optional<std::string> length;
  std::optional<std::string> tail;
  std::vector<std::string> params;
  std::optional<std::string> automation;
  std::optional<std::string> state;
  std::optional<std::string> save_state;
  std::optional<std::string> program;
  bool latency_compensate = false;
  bool quiet = false;
};

CLI::Validator duration_check() {
  return text_check([](std::string_view text) { return render::parse_duration(text); }, "DURATION");
}

void add_options(CLI::App& command, RenderCommandOptions& o) {
  add_open_options(command, o.open, false);
  command.add_option("-i,--input", o.input, "Input audio file (WAV, AIFF or FLAC)")
      ->check(CLI::ExistingFile);
  command.add_option("-o,--output", o.output, "Output audio file")->required();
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
      ->check(CLI::ExistingFile);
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
      ->check(CLI::ExistingFile);
  command.add_option("--program", o.program,
                     "Program to select before the render (and before --state): its number or "
                     "its name");
  command.add_option("--state", o.state, "State document to load before the render")
      ->check(CLI::ExistingFile);
  command.add_option("--save-state", o.save_state, "Save the state after the render to this file");
  command.add_flag("--latency-compensate", o.latency_compensate,
                   "Trim the plug-in's reported latency from the start of the output");
  command.add_flag("-q,--quiet", o.quiet, "No progress bar and no summary line");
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

render::PluginShape shape_of(const host::Description& d, bool latency_compensate) {
  render::PluginShape shape{
      d.inputs, d.outputs, d.is_instrument, latency_compensate ? d.latency_frames : 0, {}};
  for (const host::Parameter& p : d.parameters) shape.parameter_names.push_back(p.name);
  return shape;
}

// The length of the written file, by the rule write_output follows.
std::uint64_t written_frames(const render::RenderOptions& options, const render::Sources& sources,
                             const render::Planes& rendered) {
  if (sources.input && !options.length && !options.tail) {
    return render::resampled_frames(sources.input_file_frames, sources.input_file_rate,
                                    sources.output_rate);
  }
  return render::resampled_frames(rendered.empty() ? 0 : rendered[0].size(), sources.plugin_rate,
                                  sources.output_rate);
}

int run_render(const RenderCommandOptions& o) {
  const render::RenderOptions options = render_options(o);
  auto sources = render::load_sources(options);
  if (!sources) return report_failure("render", sources.error());
  std::optional<json::Value> state;
  if (o.state) {
    auto document = read_json(*o.state);
    if (!document) return report_failure("render", "--state: " + document.error());
    state = std::move(*document);
  }

  auto settings = host_options(o.open.worker);
  if (!settings) return report(settings.error());
  auto plugin =
      host::Plugin::open(o.open.plugin, sources->plugin_rate, options.block_size, *settings);
  if (!plugin) return report(plugin.error());
  if (o.program) {
    auto program = resolve_program(*o.program, plugin->description());
    if (!program) return report_failure("render", program.error());
    if (auto selected = plugin->select_program(*program); !selected) {
      return report(selected.error());
    }
  }
  if (state) {
    if (auto loaded = plugin->load_state(*state); !loaded) return report(loaded.error());
  }
  auto job =
      render::plan_render(options, *sources, shape_of(plugin->description(), o.latency_compensate));
  if (!job) return report_failure("render", job.error());

  PluginProcessor processor(*plugin);
  auto progress = render::ProgressBar::for_stderr(o.quiet, sources->plugin_rate);
  const auto start = std::chrono::steady_clock::now();
  auto rendered = render::run_render(
      *job, *sources, processor,
      [&](std::uint64_t done, std::uint64_t total) { progress.update(done, total); });
  progress.finish();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!rendered) {
    if (processor.error()) return report(*processor.error());
    return report_failure("render", rendered.error());
  }
  warn_about_midi(job->planner.stats());
  if (o.save_state) {
    auto saved = plugin->save_state();
    if (!saved) return report(saved.error());
    if (auto written = write_json(*o.save_state, *saved); !written) {
      return report_failure("render", written.error());
    }
  }
  if (auto closed = plugin->close(); !closed) return report(closed.error());
  if (auto written = render::write_output(options, *sources, *rendered); !written) {
    return report_failure("render", written.error());
  }
  if (!o.quiet) {
    const std::uint64_t frames = written_frames(options, *sources, *rendered);
    const double seconds = static_cast<double>(frames) / sources->output_rate;
    fmt::print(
        "wrote {}: {:.3f} s, {} channels at {} Hz, {}; rendered in {:.2f} s ({:.0f}x real "
        "time)\n",
        std::filesystem::absolute(o.output).lexically_normal().string(), seconds, rendered->size(),
        sources->output_rate, format_text(sources->output_type, sources->output_format),
        took.count(), seconds / std::max(took.count(), 1e-9));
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
