// Renders through the render engine: its sources, plan and loop, driving the native module's
// plug-in through the render command's block processor; and the engine's audio files.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "native.hpp"
#include "plugin_render/plugin_processor.hpp"
#include "render/audio_file.hpp"
#include "render/job.hpp"
#include "render/midi_file.hpp"
#include "render/timeline.hpp"

namespace orvane::python {
namespace {

template <class T>
T value_or_raise(std::expected<T, std::string> result) {
  if (!result) raise_render_error(result.error());
  return std::move(*result);
}

render::Planes planes_of(const FloatArray& audio) {
  if (audio.ndim() != 2) throw py::value_error("audio must be 2-D (channels, frames)");
  auto view = audio.unchecked<2>();
  render::Planes planes(static_cast<std::size_t>(view.shape(0)));
  for (py::ssize_t k = 0; k < view.shape(0); ++k) {
    planes[k].resize(static_cast<std::size_t>(view.shape(1)));
    for (py::ssize_t i = 0; i < view.shape(1); ++i) planes[k][i] = view(k, i);
  }
  return planes;
}

// Planes as a (channels, frames) array; no planes give (0, frames).
py::array_t<float> array_of(const render::Planes& planes, std::size_t frames) {
  py::array_t<float> array(std::vector<py::ssize_t>{static_cast<py::ssize_t>(planes.size()),
                                                    static_cast<py::ssize_t>(frames)});
  for (std::size_t k = 0; k < planes.size(); ++k) {
    std::memcpy(array.mutable_data(k, 0), planes[k].data(), frames * sizeof(float));
  }
  return array;
}

float peak_of(const render::Planes& planes) {
  float peak = 0;
  for (const auto& plane : planes) {
    for (float x : plane) peak = std::max(peak, std::fabs(x));
  }
  return peak;
}

const char* format_name(render::SampleFormat format) {
  switch (format) {
    case render::SampleFormat::int16:
      return "16";
    case render::SampleFormat::int24:
      return "24";
    case render::SampleFormat::int32:
      return "32";
    case render::SampleFormat::float32:
      return "float";
  }
  return "float";
}

struct TaskArguments {
  std::optional<std::string> input;
  std::optional<FloatArray> audio;
  std::optional<std::string> output, output_type, output_format;
  std::optional<std::uint32_t> output_rate, sample_rate;
  std::uint32_t block_size = 512;
  std::optional<std::string> midi_file, midi_list, automation_file, automation;
  std::vector<std::string> parameters;  // "INDEX_OR_NAME=VALUE"
  std::optional<std::string> length, tail;
  bool mix = false;
  std::size_t depth = 2;
  std::optional<std::string> tempo, time_signature, sidechain;
  std::vector<std::uint32_t> outputs;  // counted from 0; empty: every one
  bool dither = false;
  std::uint32_t min_split = 0;
  bool learn_latency = false;
};

}  // namespace

// One render from sources to planes (and a file), in the engine's steps: the sources load when
// the task is made, before any plug-in opens, and fix the rate the plug-in must run at.
class RenderTask {
 public:
  explicit RenderTask(TaskArguments args);

  std::uint32_t plugin_rate() const { return sources_.plugin_rate; }
  std::uint32_t block_size() const { return options_.block_size; }
  py::dict run(NativePlugin& plugin, bool want_audio);

 private:
  render::RenderOptions options_;
  render::Sources sources_;
  bool learn_latency_ = false;
};

RenderTask::RenderTask(TaskArguments args) {
  render::RenderOptions& o = options_;
  if (args.input) o.input = *args.input;
  if (args.output) {
    o.output = *args.output;
  } else {
    o.output_type = render::FileType::wav;  // nothing is written; any type passes the checks
  }
  if (args.output_type) o.output_type = value_or_raise(render::parse_file_type(*args.output_type));
  if (args.output_format) {
    o.output_format = value_or_raise(render::parse_sample_format(*args.output_format));
  }
  o.output_rate = args.output_rate;
  o.sample_rate = args.sample_rate;
  o.block_size = args.block_size;
  if (args.midi_file) o.midi_file = *args.midi_file;
  if (args.automation_file) o.automation = *args.automation_file;
  for (const std::string& text : args.parameters) {
    o.settings.push_back(value_or_raise(render::parse_parameter_setting(text)));
  }
  if (args.length) o.length = value_or_raise(render::parse_duration(*args.length));
  if (args.tail) o.tail = value_or_raise(render::parse_duration(*args.tail));
  o.mix = args.mix;
  o.depth = args.depth;
  if (args.tempo) o.tempo = value_or_raise(render::parse_tempo(*args.tempo));
  if (args.time_signature) {
    o.meter = value_or_raise(render::parse_time_signature(*args.time_signature));
  }
  if (args.sidechain) o.sidechain = *args.sidechain;
  o.outputs = std::move(args.outputs);
  o.writing.dither = args.dither;
  o.min_split = args.min_split;
  learn_latency_ = args.learn_latency;
  if (args.audio && (args.input || !args.sample_rate)) {
    throw py::value_error("audio comes alone, at the plug-in's sample rate");
  }
  std::optional<render::Planes> audio;
  if (args.audio) audio = planes_of(*args.audio);

  auto loaded = [&]() -> std::expected<render::Sources, std::string> {
    py::gil_scoped_release release;
    auto sources = render::load_sources(o);
    if (!sources) return sources;
    if (args.midi_list && !args.midi_file) {
      auto list = render::parse_midi_list(*args.midi_list, sources->plugin_rate);
      if (!list) return std::unexpected("MIDI list: " + list.error());
      sources->midi = std::move(*list);
    }
    if (args.automation && !args.automation_file) {
      auto automation = render::parse_automation(*args.automation);
      if (!automation) return std::unexpected("automation: " + automation.error());
      sources->automation = std::move(*automation);
    }
    if (audio) {
      sources->input_file_rate = sources->plugin_rate;
      sources->input_file_frames = audio->empty() ? 0 : (*audio)[0].size();
      sources->input =
          render::AudioFile{.sample_rate = sources->plugin_rate, .channels = std::move(*audio)};
    }
    return sources;
  }();
  sources_ = value_or_raise(std::move(loaded));
  // The worker stops at a block holding one; a ValueError keeps the plug-in usable.
  if (sources_.input) {
    for (const std::vector<float>& plane : sources_.input->channels) {
      if (!std::ranges::all_of(plane, [](float x) { return std::isfinite(x); })) {
        throw py::value_error("the input holds a NaN or an infinity");
      }
    }
  }
}

py::dict RenderTask::run(NativePlugin& plugin, bool want_audio) {
  const host::Description& d = plugin.description();
  if (d.sample_rate != sources_.plugin_rate || d.block_size < options_.block_size) {
    raise_render_error("the render needs the plug-in at " + std::to_string(sources_.plugin_rate) +
                       " Hz with blocks of " + std::to_string(options_.block_size) + " frames");
  }
  // The latency trimmed is the description's, or with learn_latency the one in force once the
  // plug-in runs (some set it in their first blocks), learned on blocks of silence as the render
  // command's --latency-compensate does. A plug-in without audio outputs renders its MIDI, with
  // one silent output for the render loop.
  if (d.outputs == 0 && !options_.output.empty()) {
    raise_render_error("The plug-in has no audio outputs: it renders MIDI only (midi_out)");
  }
  std::uint64_t latency = d.latency_frames;
  if (learn_latency_) {
    auto learned = plugin.unlocked_gil(
        [&](host::Plugin& p) { return plugin_render::learn_latency(p, options_.block_size); });
    if (!learned) raise_worker_error(learned.error());
    latency = *learned;
  }
  render::PluginShape shape{
      d.inputs, std::max<std::uint32_t>(d.outputs, 1), d.is_instrument, latency, {}};
  for (const host::Parameter& p : d.parameters) shape.parameter_names.push_back(p.name);
  auto job = value_or_raise(render::plan_render(options_, sources_, shape));

  std::optional<host::Error> failure;
  std::vector<std::tuple<std::uint64_t, int, int, int>> midi_out;
  const render::Timeline* timeline = sources_.timeline ? &*sources_.timeline : nullptr;
  auto rendered = plugin.unlocked_gil([&](host::Plugin& p) {
    plugin_render::PluginProcessor processor(p, timeline);
    auto planes = render::run_render(job, sources_, processor);
    failure = processor.error();
    for (const render::TimedMidi& event :
         plugin_render::trimmed_midi(processor.midi_out(), job.settings.length.trim_frames)) {
      midi_out.emplace_back(event.sample, event.message.status, event.message.data1,
                            event.message.data2);
    }
    return planes;
  });
  if (failure) raise_worker_error(*failure);
  render::Planes planes = value_or_raise(std::move(rendered));
  const std::size_t frames = planes.empty() ? 0 : planes[0].size();
  if (d.outputs == 0) planes.clear();
  plugin.replace_midi_out(std::move(midi_out));
  if (!options_.output.empty()) {
    auto written = [&] {
      py::gil_scoped_release release;
      return render::write_output(options_, sources_, planes);
    }();
    if (!written) raise_render_error(written.error());
  }
  py::dict info;
  info["frames"] = frames;
  info["sample_rate"] = sources_.plugin_rate;
  info["output_rate"] = sources_.output_rate;
  info["duration"] = static_cast<double>(frames) / sources_.plugin_rate;
  info["peak"] = peak_of(planes);
  info["delayed_events"] = job.planner.stats().delayed_events;
  info["dropped_events"] = job.planner.stats().dropped_events;
  info["audio"] = want_audio ? py::object(array_of(planes, frames)) : py::none();
  return info;
}

void bind_render(py::module_& m) {
  py::class_<RenderTask>(m, "RenderTask", "One render: sources loaded, ready to plan and run.")
      .def(
          py::init(
              [](std::optional<std::string> input, std::optional<FloatArray> audio,
                 std::optional<std::string> output, std::optional<std::string> output_type,
                 std::optional<std::string> output_format, std::optional<std::uint32_t> output_rate,
                 std::optional<std::uint32_t> sample_rate, std::uint32_t block_size,
                 std::optional<std::string> midi_file, std::optional<std::string> midi_list,
                 std::optional<std::string> automation_file, std::optional<std::string> automation,
                 std::vector<std::string> parameters, std::optional<std::string> length,
                 std::optional<std::string> tail, bool mix, std::size_t depth,
                 std::optional<std::string> tempo, std::optional<std::string> time_signature,
                 std::optional<std::string> sidechain, std::vector<std::uint32_t> outputs,
                 bool dither, std::uint32_t min_split, bool learn_latency) {
                return RenderTask(TaskArguments{
                    std::move(input), std::move(audio), std::move(output), std::move(output_type),
                    std::move(output_format), output_rate, sample_rate, block_size,
                    std::move(midi_file), std::move(midi_list), std::move(automation_file),
                    std::move(automation), std::move(parameters), std::move(length),
                    std::move(tail), mix, depth, std::move(tempo), std::move(time_signature),
                    std::move(sidechain), std::move(outputs), dither, min_split,
                    learn_latency});
              }),
          py::kw_only(), py::arg("input") = py::none(), py::arg("audio") = py::none(),
          py::arg("output") = py::none(), py::arg("output_type") = py::none(),
          py::arg("output_format") = py::none(), py::arg("output_rate") = py::none(),
          py::arg("sample_rate") = py::none(), py::arg("block_size") = 512,
          py::arg("midi_file") = py::none(), py::arg("midi_list") = py::none(),
          py::arg("automation_file") = py::none(), py::arg("automation") = py::none(),
          py::arg("parameters") = std::vector<std::string>{}, py::arg("length") = py::none(),
          py::arg("tail") = py::none(), py::arg("mix") = false, py::arg("depth") = 2,
          py::arg("tempo") = py::none(), py::arg("time_signature") = py::none(),
          py::arg("sidechain") = py::none(), py::arg("outputs") = std::vector<std::uint32_t>{},
          py::arg("dither") = false, py::arg("min_split") = 0, py::arg("learn_latency") = false)
      .def_property_readonly("plugin_rate", &RenderTask::plugin_rate)
      .def_property_readonly("block_size", &RenderTask::block_size)
      .def("run", &RenderTask::run, py::arg("plugin"), py::arg("audio") = true);

  m.def(
      "read_audio",
      [](const std::string& path) {
        auto file = [&] {
          py::gil_scoped_release release;
          return render::read_audio_file(path);
        }();
        if (!file) raise_render_error(file.error());
        return py::make_tuple(array_of(file->channels, file->frames()), file->sample_rate,
                              format_name(file->format));
      },
      py::arg("path"));
  m.def(
      "write_audio",
      [](const std::string& path, const FloatArray& audio, std::uint32_t sample_rate,
         std::optional<std::string> type, std::optional<std::string> format) {
        const render::Planes planes = planes_of(audio);
        const auto file_type = value_or_raise(type ? render::parse_file_type(*type)
                                                   : render::file_type_from_extension(path));
        const auto sample_format = value_or_raise(render::output_sample_format(
            file_type,
            format ? std::optional(value_or_raise(render::parse_sample_format(*format)))
                   : std::nullopt,
            std::nullopt));
        auto written = [&] {
          py::gil_scoped_release release;
          return render::write_audio_file(path, planes, sample_rate, file_type, sample_format);
        }();
        if (!written) raise_render_error(written.error());
      },
      py::arg("path"), py::arg("audio"), py::arg("sample_rate"), py::arg("type") = py::none(),
      py::arg("format") = py::none());
}

}  // namespace orvane::python
