// The Plugin of the native module: the host library's typed calls, with numpy blocks for audio.
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/json.hpp"
#include "native.hpp"
#include "plugin_render/plugin_processor.hpp"

namespace orvane::python {
namespace {

// Blocks in flight while process() streams a long array: the worker reads one request ahead.
constexpr std::uint64_t DEPTH = 2;
// The most MIDI events one block can carry to the plug-in.
constexpr std::size_t MAX_EVENTS_PER_BLOCK = 1024;

std::chrono::milliseconds to_milliseconds(double seconds, const char* what) {
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    throw py::value_error(std::string(what) + " must be a positive number of seconds");
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// An array of `rows` × `frames` whose rows each lie contiguous in memory.
void check_layout(const FloatArray& array, std::uint32_t rows, const char* what,
                  std::uint32_t* frames) {
  if (array.ndim() != 2)
    throw py::value_error(std::string(what) + " must be 2-D (channels, frames)");
  if (array.shape(0) != static_cast<py::ssize_t>(rows)) {
    throw py::value_error(std::string(what) + " has " + std::to_string(array.shape(0)) +
                          " channels; the plug-in has " + std::to_string(rows));
  }
  if (rows > 0 && array.shape(1) > 1 &&
      array.strides(1) != static_cast<py::ssize_t>(sizeof(float))) {
    throw py::value_error(std::string(what) +
                          " needs contiguous rows (frames of one channel "
                          "next to each other)");
  }
  if (frames) *frames = static_cast<std::uint32_t>(array.shape(1));
}

struct Stream {
  std::uint32_t block_size = 0;
  std::uint32_t frames = 0;
  std::vector<const float*> inputs;  // the first frame of each input row
  std::vector<float*> outputs;
  std::vector<host::ParameterUpdate> updates;  // before the first block
  std::vector<host::MidiEvent> midi;           // deltas counted from the first frame, in order
  std::vector<std::uint32_t> event_blocks;     // the block of each event
  host::Transport* transport = nullptr;        // at the first frame; each block gets its own
  std::vector<std::tuple<std::uint64_t, int, int, int>>* midi_out = nullptr;
};

// A refused block leaves the worker running (recoverable errors): the blocks behind it are
// collected into scratch planes and dropped, so that the Plugin takes the next call.
std::unexpected<host::Error> drop_in_flight(host::Plugin& plugin, const Stream& s,
                                            host::Error error) {
  if (error.recovered) {
    std::vector<std::vector<float>> scratch(s.outputs.size(), std::vector<float>(s.block_size));
    std::vector<float*> planes;
    for (auto& plane : scratch) planes.push_back(plane.data());
    while (plugin.in_flight() > 0) {
      auto dropped = plugin.collect(planes);
      if (!dropped && !dropped.error().recovered) break;
    }
  }
  return std::unexpected(std::move(error));
}

std::expected<void, host::Error> run_stream(host::Plugin& plugin, const Stream& s) {
  const plugin_render::PolledReplies polled(plugin);  // blocks in flight, as in a render
  const std::uint64_t blocks = (std::uint64_t{s.frames} + s.block_size - 1) / s.block_size;
  std::vector<const float*> in(s.inputs.size());
  std::vector<float*> out(s.outputs.size());
  std::vector<host::MidiEvent> events;
  std::size_t next_event = 0;
  std::uint64_t submitted = 0;
  std::vector<host::Transport> transports(DEPTH);  // one per block in flight
  for (std::uint64_t collected = 0; collected < blocks; ++collected) {
    for (; submitted < blocks && submitted - collected < DEPTH; ++submitted) {
      const std::uint64_t start = submitted * s.block_size;
      const auto frames =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(s.block_size, s.frames - start));
      for (std::size_t k = 0; k < in.size(); ++k) in[k] = s.inputs[k] + start;
      events.clear();
      for (; next_event < s.midi.size() && s.event_blocks[next_event] == submitted; ++next_event) {
        host::MidiEvent event = s.midi[next_event];
        event.delta -= static_cast<std::uint32_t>(start);
        events.push_back(event);
      }
      host::Block block{.inputs = in, .frames = frames, .midi = events};
      if (submitted == 0) block.updates = s.updates;
      if (s.transport != nullptr) {
        host::Transport& at = transports[submitted % DEPTH];
        at = *s.transport;
        if (at.playing) at.sample_position += static_cast<double>(start);
        block.transport = &at;
      }
      if (auto sent = plugin.submit_process(block); !sent) {
        return drop_in_flight(plugin, s, sent.error());
      }
    }
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = s.outputs[k] + collected * s.block_size;
    auto got = plugin.collect(out);
    if (!got) return drop_in_flight(plugin, s, got.error());
    if (s.midi_out != nullptr) {
      for (const host::MidiEvent& event : got->midi_out) {
        s.midi_out->emplace_back(collected * s.block_size + event.delta, event.status, event.data1,
                                 event.data2);
      }
    }
  }
  if (s.transport != nullptr && s.transport->playing) s.transport->sample_position += s.frames;
  return {};
}

// Checks what the worker would refuse (and stop over), so that a bad call stays a ValueError.
void add_midi(Stream& s, const std::vector<std::tuple<std::uint64_t, int, int, int>>& midi) {
  std::vector<std::size_t> per_block;
  for (const auto& [delta, status, data1, data2] : midi) {
    if (delta >= s.frames) throw py::value_error("a MIDI event lies past the block's last frame");
    if (status < 0x80 || status > 0xFF || data1 < 0 || data1 > 127 || data2 < 0 || data2 > 127) {
      throw py::value_error("a MIDI event needs a status byte 128 to 255 and data bytes 0 to 127");
    }
    s.midi.push_back({static_cast<std::uint32_t>(delta), static_cast<std::uint8_t>(status),
                      static_cast<std::uint8_t>(data1), static_cast<std::uint8_t>(data2)});
  }
  std::ranges::stable_sort(s.midi, {}, &host::MidiEvent::delta);
  for (const host::MidiEvent& event : s.midi) {
    const std::uint32_t block = event.delta / s.block_size;
    s.event_blocks.push_back(block);
    if (block >= per_block.size()) per_block.resize(block + 1);
    if (++per_block[block] > MAX_EVENTS_PER_BLOCK) {
      throw py::value_error("a block of " + std::to_string(s.block_size) +
                            " frames carries at most " + std::to_string(MAX_EVENTS_PER_BLOCK) +
                            " MIDI events");
    }
  }
}

void check_finite(const Stream& s) {
  for (const float* row : s.inputs) {
    if (!std::all_of(row, row + s.frames, [](float x) { return std::isfinite(x); })) {
      throw py::value_error("the input holds a NaN or an infinity");
    }
  }
}

}  // namespace

py::list parameter_tuples(const std::vector<host::Parameter>& parameters) {
  py::list list;
  for (const host::Parameter& p : parameters) {
    list.append(py::make_tuple(p.index, lenient_str(p.name), p.value, lenient_str(p.display),
                               lenient_str(p.units)));
  }
  return list;
}

std::expected<host::Launch, host::Error> resolve_launch(const LaunchChoice& choice) {
  host::Launch launch{.environment = host::launcher_environment()};
  auto worker =
      choice.worker ? Result<std::string, host::Error>(*choice.worker) : host::find_worker();
  // The package's own copy of the worker comes after everything the library looks for.
  if (!worker && !choice.packaged_worker.empty()) worker = choice.packaged_worker;
  if (!worker) return std::unexpected(std::move(worker.error()));
  launch.worker = std::move(*worker);
  auto launcher =
      choice.launcher
          ? Result<std::vector<std::string>, host::Error>(host::split_command(*choice.launcher))
          : host::find_launcher();
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  launch.launcher = std::move(*launcher);
  for (const auto& entry : choice.environment) {
    std::erase_if(launch.environment, [&](const auto& e) { return e.first == entry.first; });
    launch.environment.push_back(entry);
  }
  return launch;
}

std::unique_ptr<NativePlugin> NativePlugin::open(const std::string& path, double sample_rate,
                                                 std::uint32_t block_size,
                                                 const LaunchChoice& choice,
                                                 const Timeouts& timeouts, bool editor) {
  host::Options options{.open_timeout = to_milliseconds(timeouts.open_seconds, "open_timeout"),
                        .request_timeout = to_milliseconds(timeouts.request_seconds, "timeout")};
  std::optional<host::DisplaySession> display;
  auto opened = [&]() -> std::expected<host::Plugin, host::Error> {
    py::gil_scoped_release release;
    auto launch = resolve_launch(choice);
    if (!launch) return std::unexpected(std::move(launch.error()));
    if (editor) {
      std::optional<std::string> shown;
      if (const char* set = std::getenv("DISPLAY"); set != nullptr && *set != '\0') shown = set;
      auto session = host::DisplaySession::start(shown, launch->launcher, launch->environment);
      if (!session) {
        return std::unexpected(host::Error{.kind = host::ErrorKind::launch,
                                           .message = "Editor display: " + session.error()});
      }
      launch->environment = session->environment();
      display.emplace(std::move(*session));
    }
    options.launch = std::move(*launch);
    return host::Plugin::open(path, sample_rate, block_size, options);
  }();
  if (!opened) {
    {
      py::gil_scoped_release release;
      display.reset();  // stops its servers
    }
    raise_worker_error(opened.error());
  }
  return std::make_unique<NativePlugin>(std::move(*opened), std::move(display));
}

NativePlugin::~NativePlugin() {
  if (PyGILState_Check()) {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    plugin_.reset();
  }
}

std::string NativePlugin::description_json() const { return json::to_string(description().raw); }

py::list NativePlugin::parameters() {
  return parameter_tuples(locked([](host::Plugin& p) { return p.parameters(); }));
}

double NativePlugin::set_parameter(std::uint32_t index, double value) {
  if (!(value >= 0 && value <= 1)) throw py::value_error("a parameter value lies from 0 to 1");
  if (index >= description().parameters.size()) {
    throw py::index_error("no parameter " + std::to_string(index));
  }
  return locked([&](host::Plugin& p) { return p.set_parameter(index, value); });
}

void NativePlugin::process(const FloatArray& input, FloatArray& out,
                           const std::vector<std::pair<std::uint32_t, double>>& updates,
                           const std::vector<std::tuple<std::uint64_t, int, int, int>>& midi) {
  const host::Description& d = description();
  Stream s{.block_size = d.block_size};
  check_layout(input, d.inputs, "the input", &s.frames);
  check_layout(out, d.outputs, "out", nullptr);
  if (out.shape(1) != input.shape(1)) throw py::value_error("out must have the input's frames");
  if (!out.writeable()) throw py::value_error("out is read-only");
  if (s.frames == 0) return;
  for (std::uint32_t k = 0; k < d.inputs; ++k) s.inputs.push_back(input.data(k, 0));
  for (std::uint32_t k = 0; k < d.outputs; ++k) s.outputs.push_back(out.mutable_data(k, 0));
  for (const auto& [index, value] : updates) {
    if (index >= d.parameters.size() || !(value >= 0 && value <= 1)) {
      throw py::value_error("parameter " + std::to_string(index) +
                            " does not exist or the value is outside 0 to 1");
    }
    s.updates.push_back({index, value});
  }
  add_midi(s, midi);
  check_finite(s);
  midi_out_.clear();
  s.midi_out = &midi_out_;
  if (transport_) s.transport = &*transport_;
  locked([&](host::Plugin& p) { return run_stream(p, s); });
}

void NativePlugin::set_transport(
    std::optional<std::tuple<double, std::uint32_t, std::uint32_t, double, bool>> transport) {
  if (!transport) {
    transport_.reset();
    return;
  }
  const auto [tempo, numerator, denominator, position, playing] = *transport;
  transport_ = host::Transport{.tempo = tempo,
                               .numerator = numerator,
                               .denominator = denominator,
                               .sample_position = position,
                               .playing = playing};
}

py::object NativePlugin::transport() const {
  if (!transport_) return py::none();
  const host::Transport& t = *transport_;
  return py::make_tuple(t.tempo, t.numerator, t.denominator, t.sample_position, t.playing);
}

py::list NativePlugin::midi_out() const {
  py::list events;
  for (const auto& event : midi_out_) events.append(py::cast(event));
  return events;
}

py::list NativePlugin::parameter_changes() {
  std::vector<host::ParameterChange> changes;
  std::uint64_t dropped = 0;
  unlocked_gil([&](host::Plugin& p) {
    p.take_parameter_changes(changes, dropped);
    return 0;
  });
  py::list list;
  for (const host::ParameterChange& change : changes) {
    switch (change.kind) {
      case host::ParameterChange::Kind::begin:
        list.append(py::make_tuple("begin", change.index, py::none()));
        break;
      case host::ParameterChange::Kind::end:
        list.append(py::make_tuple("end", change.index, py::none()));
        break;
      case host::ParameterChange::Kind::value:
        list.append(py::make_tuple("value", change.index, change.value));
        break;
    }
  }
  return list;
}

std::string NativePlugin::save_state() {
  return json::to_string(locked([](host::Plugin& p) { return p.save_state(); }));
}

py::list NativePlugin::load_state(const std::string& document) {
  auto parsed = json::parse(document);
  if (!parsed || !parsed->if_object()) throw py::value_error("a state document is a JSON object");
  return parameter_tuples(locked([&](host::Plugin& p) { return p.load_state(*parsed); }));
}

py::list NativePlugin::select_program(std::uint64_t program) {
  if (program >= static_cast<std::uint64_t>(std::max<std::int64_t>(0, description().programs))) {
    throw py::index_error("no program " + std::to_string(program));
  }
  return parameter_tuples(locked([&](host::Plugin& p) { return p.select_program(program); }));
}

py::object NativePlugin::program() const {
  const auto& current = description().program;
  return current ? py::object(py::int_(*current)) : py::object(py::none());
}

void NativePlugin::close() {
  locked([this](host::Plugin& p) -> std::expected<void, host::Error> {
    auto closed = p.exited() ? std::expected<void, host::Error>()  // ended before (and reported)
                             : std::expected<void, host::Error>(p.close());
    display_.reset();  // the editor's session and its X server end with the worker
    return closed;
  });
}

void NativePlugin::show_editor() {
  auto shown = locked([](host::Plugin& p) -> std::expected<host::EditorState, host::Error> {
    auto state = p.toggle_editor();
    // Closed without an error: it was open, so it opens again.
    if (state && !state->open && state->error.empty()) return p.toggle_editor();
    return std::move(state);
  });
  if (!shown.open) {
    raise_worker_error(
        host::Error{.kind = host::ErrorKind::refused,
                    .op = "toggle_editor",
                    .message = shown.error.empty() ? "the editor did not open" : shown.error,
                    .recovered = true});
  }
}

void NativePlugin::hide_editor() {
  locked([](host::Plugin& p) { return p.hide_editor(); });
}

py::object NativePlugin::display() {
  std::optional<std::string> shown;
  {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    if (display_) shown = display_->display();
  }
  if (!shown) return py::none();
  return py::str(*shown);
}

bool NativePlugin::alive() {
  return unlocked_gil([](host::Plugin& p) { return !p.exited().has_value(); });
}

py::object NativePlugin::exit_code() {
  auto exit = unlocked_gil([](host::Plugin& p) { return p.exited(); });
  if (!exit || !exit->code) return py::none();
  return py::int_(*exit->code);
}

void bind_plugin(py::module_& m) {
  py::class_<NativePlugin>(m, "Plugin", "A VST 2 plug-in open in a worker process.")
      .def(py::init([](const std::string& path, double sample_rate, std::uint32_t block_size,
                       std::optional<std::string> worker, std::optional<std::string> launcher,
                       std::string packaged_worker, double open_timeout, double timeout,
                       bool editor, const std::map<std::string, std::string>& environment) {
             return NativePlugin::open(
                 path, sample_rate, block_size,
                 {std::move(worker), std::move(launcher), std::move(packaged_worker),
                  {environment.begin(), environment.end()}},
                 {open_timeout, timeout}, editor);
           }),
           py::arg("path"), py::arg("sample_rate"), py::arg("block_size"), py::kw_only(),
           py::arg("worker") = py::none(), py::arg("launcher") = py::none(),
           py::arg("packaged_worker") = "", py::arg("open_timeout") = 120.0,
           py::arg("timeout") = 20.0, py::arg("editor") = false,
           py::arg("environment") = std::map<std::string, std::string>{})
      .def("description_json", &NativePlugin::description_json)
      .def("parameters", &NativePlugin::parameters)
      .def("set_parameter", &NativePlugin::set_parameter, py::arg("index"), py::arg("value"))
      .def("process", &NativePlugin::process, py::arg("input"), py::arg("out"), py::arg("updates"),
           py::arg("midi"))
      .def("set_transport", &NativePlugin::set_transport, py::arg("transport"))
      .def_property_readonly("transport", &NativePlugin::transport)
      .def_property_readonly("midi_out", &NativePlugin::midi_out)
      .def_property_readonly("latency", &NativePlugin::latency)
      .def("parameter_changes", &NativePlugin::parameter_changes)
      .def("save_state", &NativePlugin::save_state)
      .def("load_state", &NativePlugin::load_state, py::arg("document"))
      .def("select_program", &NativePlugin::select_program, py::arg("program"))
      .def_property_readonly("program", &NativePlugin::program)
      .def("close", &NativePlugin::close)
      .def("show_editor", &NativePlugin::show_editor)
      .def("hide_editor", &NativePlugin::hide_editor)
      .def_property_readonly("display", &NativePlugin::display)
      .def_property_readonly("alive", &NativePlugin::alive)
      .def_property_readonly("exit_code", &NativePlugin::exit_code)
      .def_property_readonly("error_output",
                             [](const NativePlugin& p) { return lenient_str(p.error_output()); });

  py::class_<NativeServerSession>(m, "ServerSession",
                                  "A light Wine prefix with a server of its own.")
      .def(py::init([](std::optional<std::string> worker, std::optional<std::string> launcher,
                       std::string packaged_worker) {
             auto launch =
                 resolve_launch({std::move(worker), std::move(launcher), packaged_worker});
             if (!launch) raise_worker_error(launch.error());
             py::gil_scoped_release release;
             return std::make_unique<NativeServerSession>(host::ServerSession::start(*launch));
           }),
           py::kw_only(), py::arg("worker") = py::none(), py::arg("launcher") = py::none(),
           py::arg("packaged_worker") = "")
      .def_property_readonly("prefix", [](const NativeServerSession& s) { return s.prefix; })
      .def_property_readonly("own", [](const NativeServerSession& s) { return s.own; })
      .def_property_readonly("reason", [](const NativeServerSession& s) { return s.reason; })
      .def_property_readonly("environment",
                             [](const NativeServerSession& s) {
                               py::dict environment;
                               for (const auto& [name, value] : s.environment) {
                                 environment[py::str(name)] = value;
                               }
                               return environment;
                             })
      .def("close", [](NativeServerSession& s) {
        py::gil_scoped_release release;
        s.session.reset();
      });

  m.def(
      "find_launch",
      [](std::optional<std::string> worker, std::optional<std::string> launcher,
         std::string packaged_worker) {
        auto launch = resolve_launch({std::move(worker), std::move(launcher), packaged_worker});
        if (!launch) raise_worker_error(launch.error());
        py::dict environment;
        for (const auto& [name, value] : launch->environment) environment[py::str(name)] = value;
        return py::make_tuple(launch->worker, launch->launcher, environment);
      },
      py::arg("worker") = py::none(), py::arg("launcher") = py::none(),
      py::arg("packaged_worker") = "");
}

}  // namespace orvane::python
