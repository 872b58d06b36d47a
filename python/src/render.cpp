// Renders through the render engine: its sources, plan and loop, with a plug-in of the native
// module as the block processor, and its audio files.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "native.hpp"
#include "render/audio_file.hpp"
#include "render/job.hpp"
#include "render/midi_file.hpp"

namespace orvane::python {
namespace {

template <class T>
T value_or_raise(std::expected<T, std::string> result) {
  if (!result) raise_render_error(result.error());
  return std::move(*result);
}

// The render loop's blocks through a host Plugin. A failure of the worker is kept, so that it
// reaches Python as the worker's exception rather than as a render error's text.
class HostProcessor final : public render::BlockProcessor {
 public:
  HostProcessor(host::Plugin& plugin, std::uint32_t inputs, std::uint32_t outputs)
      : plugin_(plugin), inputs_(inputs), outputs_(outputs) {}

  std::expected<void, std::string> submit(const render::ProcessBlock& block) override {
    for (std::uint32_t k = 0; k < inputs_.size(); ++k) {
      inputs_[k] = block.input.data() + std::size_t{k} * block.frames;
    }
    midi_.clear();
    for (const render::BlockMidi& event : block.midi) {
      midi_.push_back(
          {event.delta, event.message.status, event.message.data1, event.message.data2});
    }
    updates_.clear();
    for (const render::ParameterUpdate& update : block.updates) {
      updates_.push_back({update.index, update.value});
    }
    auto sent = plugin_.submit_process(
        host::Block{.inputs = inputs_, .frames = block.frames, .updates = updates_, .midi = midi_});
    if (!sent) return keep(std::move(sent.error()));
    return {};
  }

  std::expected<void, std::string> collect(std::span<float> output) override {
    const std::size_t frames = output.size() / outputs_.size();
    for (std::size_t k = 0; k < outputs_.size(); ++k) outputs_[k] = output.data() + k * frames;
    if (auto got = plugin_.collect(outputs_); !got) return keep(std::move(got.error()));
    return {};
  }

  std::optional<host::Error> failure;

 private:
  std::unexpected<std::string> keep(host::Error error) {
    std::string text = error.text();
    failure = std::move(error);
    return std::unexpected(std::move(text));
  }

  host::Plugin& plugin_;
  std::vector<const float*> inputs_;
  std::vector<float*> outputs_;
  std::vector<host::MidiEvent> midi_;
  std::vector<host::ParameterUpdate> updates_;
};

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

py::array_t<float> array_of(const render::Planes& planes) {
  const std::size_t frames = planes.empty() ? 0 : planes[0].size();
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
  render::PluginShape shape{d.inputs, d.outputs, d.is_instrument, d.latency_frames, {}};
  for (const host::Parameter& p : d.parameters) shape.parameter_names.push_back(p.name);
  auto job = value_or_raise(render::plan_render(options_, sources_, shape));

  std::optional<host::Error> failure;
  auto rendered = plugin.unlocked_gil([&](host::Plugin& p) {
    HostProcessor processor(p, d.inputs, d.outputs);
    auto planes = render::run_render(job, sources_, processor);
    failure = std::move(processor.failure);
    return planes;
  });
  if (failure) raise_worker_error(*failure);
  const render::Planes planes = value_or_raise(std::move(rendered));
  if (!options_.output.empty()) {
    auto written = [&] {
      py::gil_scoped_release release;
      return render::write_output(options_, sources_, planes);
    }();
    if (!written) raise_render_error(written.error());
  }
  const std::size_t frames = planes.empty() ? 0 : planes[0].size();
  py::dict info;
  info["frames"] = frames;
  info["sample_rate"] = sources_.plugin_rate;
  info["output_rate"] = sources_.output_rate;
  info["duration"] = static_cast<double>(frames) / sources_.plugin_rate;
  info["peak"] = peak_of(planes);
  info["delayed_events"] = job.planner.stats().delayed_events;
  info["dropped_events"] = job.planner.stats().dropped_events;
  info["audio"] = want_audio ? py::object(array_of(planes)) : py::none();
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
                 std::optional<std::string> tail, bool mix, std::size_t depth) {
                return RenderTask(TaskArguments{
                    std::move(input), std::move(audio), std::move(output), std::move(output_type),
                    std::move(output_format), output_rate, sample_rate, block_size,
                    std::move(midi_file), std::move(midi_list), std::move(automation_file),
                    std::move(automation), std::move(parameters), std::move(length),
                    std::move(tail), mix, depth});
              }),
          py::kw_only(), py::arg("input") = py::none(), py::arg("audio") = py::none(),
          py::arg("output") = py::none(), py::arg("output_type") = py::none(),
          py::arg("output_format") = py::none(), py::arg("output_rate") = py::none(),
          py::arg("sample_rate") = py::none(), py::arg("block_size") = 512,
          py::arg("midi_file") = py::none(), py::arg("midi_list") = py::none(),
          py::arg("automation_file") = py::none(), py::arg("automation") = py::none(),
          py::arg("parameters") = std::vector<std::string>{}, py::arg("length") = py::none(),
          py::arg("tail") = py::none(), py::arg("mix") = false, py::arg("depth") = 2)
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
        return py::make_tuple(array_of(file->channels), file->sample_rate,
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
