#include "render/job.hpp"

#include <algorithm>

#include "core/fail.hpp"
#include "render/files.hpp"
#include "render/layout.hpp"
#include "render/midi_file.hpp"
#include "render/resample.hpp"

namespace orvane::render {

namespace {

std::expected<void, std::string> open_input(const RenderOptions& options, Sources& sources) {
  if (!options.input) {
    sources.plugin_rate = options.sample_rate.value_or(DEFAULT_SAMPLE_RATE);
    sources.output_rate = options.output_rate.value_or(sources.plugin_rate);
    return {};
  }
  auto reader = AudioReader::open(*options.input, options.truncated);
  if (!reader) return std::unexpected(reader.error());
  const AudioInfo& info = reader->info();
  sources.plugin_rate = options.sample_rate.value_or(info.sample_rate);
  sources.output_rate = options.output_rate.value_or(info.sample_rate);
  sources.input_file_rate = info.sample_rate;
  sources.input_file_frames = info.frames;
  sources.input_stream = std::make_shared<AudioReader>(std::move(*reader));
  return {};
}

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
    if (file->timing.kind == MidiFileTiming::Kind::ticks_per_quarter) {
      sources.ticks_per_quarter = file->timing.ticks_per_quarter;
    }
    if (!options.tempo) {
      sources.timeline = Timeline::from_midi_file(*file, options.meter, sources.plugin_rate);
    }
  }
  if (!sources.timeline) {
    sources.timeline =
        Timeline::constant(options.tempo.value_or(DEFAULT_TEMPO), options.meter, sources.plugin_rate);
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

std::expected<void, std::string> load_sidechain(const RenderOptions& options, Sources& sources) {
  if (!options.sidechain) return {};
  if (!options.input) return fail("--sidechain needs an input file (-i) to go with it");
  auto side = read_audio_file(*options.sidechain);
  if (!side) return std::unexpected(side.error());
  auto planes = resample(side->channels, side->sample_rate, sources.plugin_rate);
  if (!planes) return std::unexpected(planes.error());
  side->channels = std::move(*planes);
  side->sample_rate = sources.plugin_rate;
  sources.sidechain = std::move(*side);
  return {};
}

std::expected<void, std::string> choose_output(const RenderOptions& options, Sources& sources) {
  // Standard output has no extension to go by: WAV unless asked otherwise.
  auto type = options.output_type ? std::expected<FileType, std::string>(*options.output_type)
              : is_standard_stream(options.output) ? FileType::wav
                                                   : file_type_from_extension(options.output);
  if (!type) return std::unexpected(type.error());
  std::optional<SampleFormat> input_format;
  if (sources.input) input_format = sources.input->format;
  if (sources.input_stream) input_format = sources.input_stream->info().format;
  auto format = output_sample_format(*type, options.output_format, input_format);
  if (!format) return std::unexpected(format.error());
  sources.output_type = *type;
  sources.output_format = *format;
  return {};
}

std::expected<void, std::string> check_numbers(const RenderOptions& options) {
  if (options.block_size == 0 || options.block_size > MAX_BLOCK_SIZE) {
    return fail("The block size must be 1 to " + std::to_string(MAX_BLOCK_SIZE) + " frames");
  }
  if (options.sample_rate == 0u || options.output_rate == 0u) {
    return fail("A sample rate must be above 0");
  }
  return {};
}

using InputStep = std::expected<void, std::string> (*)(const RenderOptions&, Sources&);

std::expected<Sources, std::string> gather_sources(const RenderOptions& options, InputStep input) {
  Sources sources;
  auto loaded = check_numbers(options);
  if (loaded) loaded = choose_output(options, sources);
  if (loaded) loaded = input(options, sources);
  if (loaded) loaded = choose_output(options, sources);  // now with the input's format
  if (loaded) loaded = load_midi(options, sources);
  if (loaded) loaded = load_sidechain(options, sources);
  if (loaded) loaded = load_automation(options, sources);
  if (!loaded) return std::unexpected(loaded.error());
  return sources;
}

}  // namespace

std::expected<Sources, std::string> load_sources(const RenderOptions& options) {
  return gather_sources(options, load_input);
}

std::expected<Sources, std::string> open_sources(const RenderOptions& options) {
  auto sources = gather_sources(options, open_input);
  if (!sources) return sources;
  auto target = OutputTarget::prepare(options.output);
  if (!target) return std::unexpected(target.error());
  sources->output_target = std::make_shared<OutputTarget>(std::move(*target));
  return sources;
}

std::optional<std::uint32_t> input_channels(const Sources& sources) {
  if (sources.input) return static_cast<std::uint32_t>(sources.input->channels.size());
  if (sources.input_stream) return sources.input_stream->info().channels;
  return std::nullopt;
}

std::optional<std::uint64_t> input_frames(const Sources& sources) {
  if (sources.input) return sources.input->frames();
  if (sources.input_stream) {
    return resampled_frames(sources.input_file_frames, sources.input_file_rate,
                            sources.plugin_rate);
  }
  return std::nullopt;
}

std::expected<RenderJob, std::string> plan_render(const RenderOptions& options,
                                                  const Sources& sources,
                                                  const PluginShape& plugin) {
  std::optional<std::uint32_t> file_channels = input_channels(sources);
  std::uint32_t sidechain_channels = 0;
  if (sources.sidechain && file_channels) {
    const auto side = static_cast<std::uint32_t>(sources.sidechain->channels.size());
    if (plugin.inputs <= *file_channels || plugin.inputs - *file_channels > side) {
      return fail("The plug-in has " + std::to_string(plugin.inputs) + " inputs: the input file's " +
                  std::to_string(*file_channels) + " channels and the sidechain's " +
                  std::to_string(side) + " cannot feed them");
    }
    sidechain_channels = plugin.inputs - *file_channels;
    *file_channels += sidechain_channels;
  }
  auto map = map_channels({file_channels, plugin.inputs, plugin.instrument, options.mix});
  if (!map) return std::unexpected(map.error());
  auto written_outputs = chosen_outputs(options.outputs, plugin.outputs);
  if (!written_outputs) return std::unexpected(written_outputs.error());

  LengthRequest request{sources.plugin_rate, std::nullopt, std::nullopt,
                        options.length,      options.tail, plugin.latency_frames};
  request.input_frames = input_frames(sources);
  if (sources.midi) request.midi_end = sources.midi->end_sample;
  auto length = render_length(request);
  if (!length) return std::unexpected(length.error());

  auto parameters = resolve_parameters(options.settings, sources.automation, sources.plugin_rate,
                                       resolver_from_names(plugin.parameter_names));
  if (!parameters) return std::unexpected(parameters.error());
  auto planner = Planner::create({length->process_frames, options.block_size,
                                  sources.midi.value_or(MidiSequence{}), std::move(*parameters),
                                  options.min_split});
  if (!planner) return std::unexpected(planner.error());
  const std::uint64_t written =
      input_channels(sources) && !options.length && !options.tail
          ? resampled_frames(sources.input_file_frames, sources.input_file_rate,
                             sources.output_rate)
          : resampled_frames(length->output_frames, sources.plugin_rate, sources.output_rate);
  return RenderJob{std::move(*planner),
                   *map,
                   RenderSettings{plugin.inputs, plugin.outputs, *length, options.depth},
                   written,
                   options.writing,
                   sidechain_channels,
                   std::move(*written_outputs)};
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

namespace {

class ReaderSource final : public FrameSource {
 public:
  explicit ReaderSource(AudioReader& reader) : reader_(reader) {}
  std::uint32_t channels() const override { return reader_.info().channels; }
  std::expected<std::size_t, std::string> read(std::span<float* const> planes,
                                               std::size_t frames) override {
    return reader_.read(planes, frames);
  }

 private:
  AudioReader& reader_;
};

class WriterSink final : public FrameSink {
 public:
  WriterSink(AudioWriter writer, OutputTarget& target)
      : writer_(std::move(writer)), target_(target) {}
  std::expected<void, std::string> write(std::span<const float* const> planes,
                                         std::size_t frames) override {
    return named(writer_.write(planes, frames));
  }
  std::expected<void, std::string> finish() override {
    auto done = writer_.finish();
    if (done) done = target_.commit();
    return named(std::move(done));
  }
  const AudioWriter& writer() const { return writer_; }

 private:
  std::expected<void, std::string> named(std::expected<void, std::string> result) {
    if (!result) return fail("Write " + target_.name() + ": " + result.error());
    return result;
  }
  AudioWriter writer_;
  OutputTarget& target_;
};

}  // namespace

std::expected<StreamReport, std::string> stream_render(RenderJob& job, const Sources& sources,
                                                       BlockProcessor& processor,
                                                       const ProgressFn& progress,
                                                       const std::atomic<bool>* stop) {
  if (!sources.output_target) return fail("The output was not prepared");
  StreamReport report;
  report.frames = job.written_frames;
  const auto outputs = static_cast<std::uint32_t>(job.written_outputs.size());
  auto writer = AudioWriter::open(sources.output_target->fd(),
                                  {sources.output_rate, outputs, report.frames,
                                   sources.output_type, sources.output_format},
                                  job.writing);
  if (!writer) return fail("Write " + sources.output_target->name() + ": " + writer.error());
  auto writing = std::make_unique<WriterSink>(std::move(*writer), *sources.output_target);
  const WriterSink& written = *writing;
  auto converted = resampled(std::move(writing), outputs, sources.plugin_rate,
                             sources.output_rate, report.frames);
  if (!converted) return std::unexpected(converted.error());
  auto sink = selecting(threaded(std::move(*converted), outputs), job.written_outputs);

  std::unique_ptr<FrameSource> source;
  if (sources.input_stream) {
    source = std::make_unique<ReaderSource>(*sources.input_stream);
    if (sources.input_file_rate != sources.plugin_rate) {
      auto at_rate = resampled(std::move(source), sources.input_file_rate, sources.plugin_rate,
                               *input_frames(sources));
      if (!at_rate) return std::unexpected(at_rate.error());
      source = std::move(*at_rate);
    }
    source = threaded(std::move(source));
    if (job.sidechain_channels > 0) {
      source = with_sidechain(std::move(source), sources.sidechain->channels, job.sidechain_channels);
    }
  }
  auto rendered = render_stream(processor, job.planner, job.map, source.get(), *sink,
                                job.settings, progress, stop);
  if (!rendered) return std::unexpected(rendered.error());
  report.clipped_samples = written.writer().clipped_samples();
  if (sources.input_stream) report.warning = sources.input_stream->warning();
  return report;
}

}  // namespace orvane::render
