#include "render/job.hpp"

#include <algorithm>

#include "core/fail.hpp"
#include "render/files.hpp"
#include "render/midi_file.hpp"
#include "render/resample.hpp"

namespace orvane::render {

namespace {

std::expected<void, std::string> load_input(const RenderOptions& options, Sources& sources) {
  if (!options.input) {
    sources.plugin_rate = options.sample_rate.value_or(DEFAULT_SAMPLE_RATE);
    sources.output_rate = options.output_rate.value_or(sources.plugin_rate);
    return {};
  }
  auto input = read_audio_file(*options.input);
  if (!input) return std::unexpected(input.error());
  const std::uint32_t file_rate = input->sample_rate;
  sources.plugin_rate = options.sample_rate.value_or(file_rate);
  sources.output_rate = options.output_rate.value_or(file_rate);
  sources.input_file_rate = file_rate;
  sources.input_file_frames = input->frames();
  auto planes = resample(input->channels, file_rate, sources.plugin_rate);
  if (!planes) return std::unexpected(planes.error());
  input->channels = std::move(*planes);
  input->sample_rate = sources.plugin_rate;
  sources.input = std::move(*input);
  return {};
}

void merge(std::optional<MidiSequence>& into, MidiSequence more) {
  if (!into) {
    into = std::move(more);
    return;
  }
  into->events.insert(into->events.end(), more.events.begin(), more.events.end());
  std::ranges::stable_sort(into->events, {}, &TimedMidi::sample);
  into->end_sample = std::max(into->end_sample, more.end_sample);
}

std::expected<void, std::string> load_midi(const RenderOptions& options, Sources& sources) {
  if (options.midi_file) {
    auto file = read_midi_file(*options.midi_file);
    if (!file) return std::unexpected(file.error());
    merge(sources.midi, to_sequence(*file, sources.plugin_rate));
  }
  if (options.midi_list) {
    auto text = read_document(*options.midi_list);
    if (!text) return std::unexpected(text.error());
    auto list = parse_midi_list(*text, sources.plugin_rate);
    if (!list) return fail(options.midi_list->string() + ": " + list.error());
    merge(sources.midi, std::move(*list));
  }
  return {};
}

std::expected<void, std::string> load_automation(const RenderOptions& options, Sources& sources) {
  if (!options.automation) return {};
  auto text = read_document(*options.automation);
  if (!text) return std::unexpected(text.error());
  auto automation = parse_automation(*text);
  if (!automation) return fail(options.automation->string() + ": " + automation.error());
  sources.automation = std::move(*automation);
  return {};
}

std::expected<void, std::string> choose_output(const RenderOptions& options, Sources& sources) {
  auto type = options.output_type ? std::expected<FileType, std::string>(*options.output_type)
                                  : file_type_from_extension(options.output);
  if (!type) return std::unexpected(type.error());
  std::optional<SampleFormat> input_format;
  if (sources.input) input_format = sources.input->format;
  auto format = output_sample_format(*type, options.output_format, input_format);
  if (!format) return std::unexpected(format.error());
  sources.output_type = *type;
  sources.output_format = *format;
  return {};
}

}  // namespace

std::expected<Sources, std::string> load_sources(const RenderOptions& options) {
  if (options.block_size == 0 || options.block_size > MAX_BLOCK_SIZE) {
    return fail("The block size must be 1 to " + std::to_string(MAX_BLOCK_SIZE) + " frames");
  }
  if (options.sample_rate == 0u || options.output_rate == 0u) {
    return fail("A sample rate must be above 0");
  }
  Sources sources;
  auto loaded = choose_output(options, sources);
  if (loaded) loaded = load_input(options, sources);
  if (loaded) loaded = choose_output(options, sources);  // now with the input's format
  if (loaded) loaded = load_midi(options, sources);
  if (loaded) loaded = load_automation(options, sources);
  if (!loaded) return std::unexpected(loaded.error());
  return sources;
}

std::expected<RenderJob, std::string> plan_render(const RenderOptions& options,
                                                  const Sources& sources,
                                                  const PluginShape& plugin) {
  std::optional<std::uint32_t> file_channels;
  if (sources.input) file_channels = static_cast<std::uint32_t>(sources.input->channels.size());
  auto map = map_channels({file_channels, plugin.inputs, plugin.instrument, options.mix});
  if (!map) return std::unexpected(map.error());

  LengthRequest request{sources.plugin_rate, std::nullopt, std::nullopt,
                        options.length,      options.tail, plugin.latency_frames};
  if (sources.input) request.input_frames = sources.input->frames();
  if (sources.midi) request.midi_end = sources.midi->end_sample;
  auto length = render_length(request);
  if (!length) return std::unexpected(length.error());

  auto parameters = resolve_parameters(options.settings, sources.automation, sources.plugin_rate,
                                       resolver_from_names(plugin.parameter_names));
  if (!parameters) return std::unexpected(parameters.error());
  auto planner = Planner::create({length->process_frames, options.block_size,
                                  sources.midi.value_or(MidiSequence{}), std::move(*parameters)});
  if (!planner) return std::unexpected(planner.error());
  return RenderJob{std::move(*planner), *map,
                   RenderSettings{plugin.inputs, plugin.outputs, *length, options.depth}};
}

std::expected<Planes, std::string> run_render(RenderJob& job, const Sources& sources,
                                              BlockProcessor& processor,
                                              const ProgressFn& progress) {
  static const Planes NO_INPUT;
  const Planes& input = sources.input ? sources.input->channels : NO_INPUT;
  return render(processor, job.planner, job.map, input, job.settings, progress);
}

std::expected<void, std::string> write_output(const RenderOptions& options, const Sources& sources,
                                              const Planes& rendered) {
  auto planes = resample(rendered, sources.plugin_rate, sources.output_rate);
  if (!planes) return std::unexpected(planes.error());
  // Two conversions round twice; the input's own length at the output rate rounds once.
  if (sources.input && !options.length && !options.tail) {
    const std::uint64_t frames =
        resampled_frames(sources.input_file_frames, sources.input_file_rate, sources.output_rate);
    for (auto& plane : *planes) plane.resize(frames, 0.0f);
  }
  return write_audio_file(options.output, *planes, sources.output_rate, sources.output_type,
                          sources.output_format);
}

}  // namespace orvane::render
