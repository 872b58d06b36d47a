// The native half of the orvane_vst2 package: the host library's Plugin and the render engine
// behind a small Python surface. The Python half (orvane_vst2/*.py) gives it its public shape;
// everything here either releases the GIL around the worker or touches only Python objects.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/display_session.hpp"
#include "host/plugin.hpp"
#include "host/server_session.hpp"

namespace orvane::python {

namespace py = pybind11;

// Sets the package's exception for a failure of the worker (WorkerError, WorkerTimeout or
// PluginCrashed, from orvane_vst2.errors) and throws py::error_already_set. Needs the GIL.
[[noreturn]] void raise_worker_error(const host::Error& error);
// The same with orvane_vst2.errors.RenderError, for sources, plans and files.
[[noreturn]] void raise_render_error(const std::string& text);

// Text from the worker or a plug-in as a Python string; bytes that are not UTF-8 become U+FFFD.
py::str lenient_str(std::string_view text);

// A float32 array, never converted on the way in: the Python side decides about copies.
using FloatArray = py::array_t<float, 0>;

// Where the worker comes from when the caller names it; empty members use the host library's
// discovery (environment, the program's own location, then `packaged_worker`).
struct LaunchChoice {
  std::optional<std::string> worker;
  std::optional<std::string> launcher;  // split on spaces
  std::string packaged_worker;
  // Set over the launch's environment (a server session's prefix).
  std::vector<std::pair<std::string, std::string>> environment = {};
};

std::expected<host::Launch, host::Error> resolve_launch(const LaunchChoice& choice);

// A server session for the workers a pool starts, until close(); what it reported stays
// readable after.
struct NativeServerSession {
  explicit NativeServerSession(host::ServerSession started)
      : prefix(started.prefix()),
        own(started.own()),
        reason(started.reason()),
        environment(started.environment()),
        session(std::move(started)) {}
  // Its idle worker may take a moment to end: other Python threads run meanwhile.
  ~NativeServerSession() {
    if (PyGILState_Check()) {
      py::gil_scoped_release release;
      session.reset();
    }
  }

  std::string prefix;
  bool own;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<host::ServerSession> session;
};

struct Timeouts {
  double open_seconds = 120;
  double request_seconds = 20;
};

// One plug-in in a worker process. Every call holds a lock while it talks to the worker, with the
// GIL released, so a Plugin may be shared by threads (they take turns) and different Plugins run
// in parallel.
class NativePlugin {
 public:
  // With `editor`, the worker runs in a Wine session of its own whose desktop has a display
  // ($DISPLAY, else an Xvfb the session starts), so that show_editor() works without a display.
  static std::unique_ptr<NativePlugin> open(const std::string& path, double sample_rate,
                                            std::uint32_t block_size, const LaunchChoice& launch,
                                            const Timeouts& timeouts, bool editor = false);
  explicit NativePlugin(host::Plugin plugin,
                        std::optional<host::DisplaySession> display = std::nullopt)
      : display_(std::move(display)), plugin_(std::move(plugin)) {}
  // Ending the worker can take a while: other Python threads run meanwhile.
  ~NativePlugin();

  const host::Description& description() const { return plugin_->description(); }
  std::string description_json() const;

  py::list parameters();
  double set_parameter(std::uint32_t index, double value);
  // Processes `input` (inputs × frames, rows contiguous) into `out` (outputs × frames, rows
  // contiguous) in blocks of at most the block size, two blocks in flight. Updates are applied
  // before the first block; MIDI deltas count from the first frame of `input`.
  void process(const FloatArray& input, FloatArray& out,
               const std::vector<std::pair<std::uint32_t, double>>& updates,
               const std::vector<std::tuple<std::uint64_t, int, int, int>>& midi);
  // The transport the next process() calls run at: each block gets its sample position, and the
  // position moves on by what was processed while it plays. None without one.
  void set_transport(
      std::optional<std::tuple<double, std::uint32_t, std::uint32_t, double, bool>> transport);
  py::object transport() const;
  // (frame, status, data1, data2) the plug-in sent during the last process(), frames counted
  // from its first frame.
  py::list midi_out() const;
  // A render's MIDI out takes the place of the last process() call's.
  void replace_midi_out(std::vector<std::tuple<std::uint64_t, int, int, int>> events) {
    midi_out_ = std::move(events);
  }
  // The plug-in's latency as last reported.
  std::uint64_t latency() const { return plugin_->latency_frames(); }
  // (kind, index, value) of the parameter changes the plug-in made since the last call: kind is
  // "begin", "value" or "end" (value None but for "value").
  py::list parameter_changes();
  std::string save_state();
  py::list load_state(const std::string& document);
  // Selects a program and returns the parameters as they then read.
  py::list select_program(std::uint64_t program);
  py::object program() const;  // the current program; None without programs
  void close();
  // Shows the plug-in's editor (raising the worker's words when it does not open) and hides it.
  void show_editor();
  void hide_editor();
  // The display the editor shows on; None when opened without `editor`, and after close().
  py::object display();

  bool alive();
  py::object exit_code();
  std::string error_output() const { return plugin_->error_output(); }

  // Runs `call` on the plug-in under the lock with the GIL released and returns what it returns.
  template <class Call>
  auto unlocked_gil(Call call) -> decltype(call(std::declval<host::Plugin&>())) {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    return call(*plugin_);
  }

  // The same for a call that returns std::expected<T, host::Error>: its failure is raised.
  template <class Call>
  auto locked(Call call) {
    auto result = unlocked_gil(std::move(call));
    if (!result) raise_worker_error(result.error());
    if constexpr (!std::is_void_v<typename decltype(result)::value_type>) {
      return std::move(*result);
    }
  }

 private:
  std::mutex mutex_;
  std::optional<host::DisplaySession> display_;  // outlives the plug-in's worker
  std::optional<host::Plugin> plugin_;           // empty only in the destructor
  std::optional<host::Transport> transport_;
  std::vector<std::tuple<std::uint64_t, int, int, int>> midi_out_;
};

// A list of (index, name, value, display, units) tuples.
py::list parameter_tuples(const std::vector<host::Parameter>& parameters);

void bind_plugin(py::module_& module);
void bind_render(py::module_& module);
void bind_preset(py::module_& module);

}  // namespace orvane::python
