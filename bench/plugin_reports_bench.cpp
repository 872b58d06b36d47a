// What the time info and the reports of the plug-in's own doings cost per block.
//
// In process: the host callback's answer to a time request (with a transport granted) and one
// parameter change queued and taken, against the callback's cheapest answer (the sample rate),
// all on this thread.
// Through the worker under Wine, blocks of 64 stereo frames through the host services test
// plug-in, in batches that take turns:
//   plain        no extensions: the floor
//   extensions   every extension granted, none of them used
//   transport    every block carries a transport, the plug-in does not ask
//   time info    every block carries a transport and the plug-in asks for the time in it
//   8 changes    the plug-in makes 8 parameter changes (begin, value, end) in every block
//   MIDI echo    the plug-in sends back the 8 MIDI events it gets in every block
// Prints the median and p99 per block, each beside the floor's.
#include <array>
#include <chrono>
#include <iostream>

#include "bench/support.hpp"
#include "host/plugin.hpp"
#include "vst2/host_callback.hpp"
#include "vst2/host_services.hpp"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t FRAMES = 64;
constexpr std::size_t BATCH = 250;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Nanoseconds per call of `call`, the best of a few runs.
template <class Call>
double nanos_per(std::size_t count, Call call) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) call(i);
    best = std::min(best, micros_since(start) * 1000.0 / static_cast<double>(count));
  }
  return best;
}

void in_process(double scale) {
  const std::size_t count = std::max<std::size_t>(1000, static_cast<std::size_t>(2e6 * scale));
  grant(HostFeatures{.transport = true, .plugin_events = true}, 16, 48000);
  TransportState transport;
  transport.playing = true;
  publish_transport(transport, false);
  volatile std::intptr_t sink = 0;
  const double floor = nanos_per(count, [&](std::size_t) {
    sink = host_callback(nullptr, vst2::audioMasterGetSampleRate, 0, 0, nullptr, 0.0f);
  });
  const double time = nanos_per(count, [&](std::size_t) {
    sink = host_callback(nullptr, vst2::audioMasterGetTime, 0, 0xFFFF, nullptr, 0.0f);
  });
  std::vector<PluginChange> taken;
  taken.reserve(CHANGE_QUEUE_CAPACITY);
  const double change = nanos_per(count, [&](std::size_t i) {
    sink = host_callback(nullptr, vst2::audioMasterAutomate, 3, 0, nullptr,
                         static_cast<float>(i & 1023) / 1024.0f);
    if (taken.size() + 1 == taken.capacity() || (i & 255) == 255) {
      taken.clear();
      (void)take_changes(taken);
    }
  });
  std::cout << "in process, per call (" << count << " calls, best of 5):\n"
            << "  sample rate (floor)     " << fixed(floor, 1) << " ns\n"
            << "  time info, every field  " << fixed(time, 1) << " ns\n"
            << "  parameter change queued and taken  " << fixed(change, 1) << " ns\n";
  grant(HostFeatures{}, 0, 48000);
}

struct Variant {
  std::string name;
  std::string options;  // of the test plug-in
  bool extensions = true;
  bool transport = false;
  bool midi = false;
  std::optional<host::Plugin> plugin = {};
  std::vector<double> micros = {};
};

void batch(Variant& v, const std::array<const float*, 2>& inputs,
           const std::array<float*, 2>& outputs, std::uint64_t& position) {
  host::Transport transport{.tempo = 120};
  std::array<host::MidiEvent, 8> notes{};
  for (std::size_t k = 0; k < notes.size(); ++k) {
    notes[k] = {static_cast<std::uint32_t>(k * 8), 0x90, static_cast<std::uint8_t>(60 + k), 100};
  }
  std::vector<host::ParameterChange> changes;
  changes.reserve(4096);
  std::uint64_t dropped = 0;
  for (std::size_t i = 0; i < BATCH; ++i) {
    host::Block block{.inputs = inputs, .frames = FRAMES};
    if (v.transport) {
      transport.sample_position = static_cast<double>(position);
      block.transport = &transport;
    }
    if (v.midi) block.midi = notes;
    const auto start = Clock::now();
    auto done = v.plugin->process(block, outputs);
    if (!done) die(done.error().text());
    changes.clear();
    v.plugin->take_parameter_changes(changes, dropped);
    v.micros.push_back(micros_since(start));
    position += FRAMES;
  }
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  in_process(options.scale);

  const auto worker_exe = options.windows_build / "orvane-vst2-worker.exe";
  const auto dll = options.windows_build / "tests" / "plugins" / "host_services_plugin.dll";
  const std::size_t rounds = std::max<std::size_t>(2, static_cast<std::size_t>(40 * options.scale));
  Variant variants[] = {
      {"plain", "", false},
      {"extensions", "", true},
      {"transport", "", true, true},
      {"time info", "time=0xFFFF", true, true},
      {"8 changes", "automate=8", true},
      {"MIDI echo", "echo", true, false, true},
  };
  for (Variant& v : variants) {
    host::Options settings{.launch = host::Launch{.launcher = {options.wine_run.string()},
                                                  .worker = worker_exe.string(),
                                                  .environment = {{"ORVANE_TEST_PLUGIN", v.options}}},
                           .use_extensions = v.extensions};
    auto opened = host::Plugin::open(dll.string(), 48000, FRAMES, settings);
    if (!opened) die(opened.error().text());
    v.plugin.emplace(std::move(*opened));
  }
  std::array<std::array<float, FRAMES>, 2> in{}, out{};
  const std::array<const float*, 2> inputs{in[0].data(), in[1].data()};
  const std::array<float*, 2> outputs{out[0].data(), out[1].data()};
  std::uint64_t position = 0;
  for (std::size_t round = 0; round <= rounds; ++round) {
    for (Variant& v : variants) batch(v, inputs, outputs, position);
    if (round == 0) {
      for (Variant& v : variants) v.micros.clear();  // warm-up
    }
  }
  std::vector<double> floor_samples = variants[0].micros;
  const Summary floor = summarize(floor_samples);
  std::cout << "through the worker, stereo blocks of " << FRAMES << " frames, "
            << variants[0].micros.size() << " per variant, one at a time:\n";
  for (Variant& v : variants) {
    const Summary s = summarize(v.micros);
    std::cout << "  " << v.name << std::string(12 - v.name.size(), ' ') << "median "
              << fixed(s.median, 1) << " us  p99 " << fixed(s.p99, 1) << " us  (+"
              << fixed(s.median - floor.median, 1) << " us over the plain median "
              << fixed(floor.median, 1) << ")\n";
    if (auto closed = v.plugin->close(); !closed) die(closed.error().text());
  }
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) { return orvane::bench::run(argc, argv); }
