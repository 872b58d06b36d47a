// What the LV2 bridge adds to a block: a minimal LV2 host loads a bundle that `orvane-vst2 lv2`
// wrote and times each run(), and beside it the same blocks go through host::Plugin::process on
// a worker of its own (one request per block, as the bridge makes them), in the same run.
//
//   orvane_bench_lv2 BUNDLE_DIR [--frames N] [--blocks N] [--realtime]
//
// --realtime runs both on a SCHED_FIFO thread paced at the block's real-time period, as a JACK
// client's process thread would be, and counts the blocks that took longer than that period.
#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.hpp"
#include "host/plugin.hpp"
#include "lv2/bundle_format.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

std::vector<std::string> uris;

LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri) {
  for (std::size_t i = 0; i < uris.size(); ++i) {
    if (uris[i] == uri) return static_cast<LV2_URID>(i + 1);
  }
  uris.emplace_back(uri);
  return static_cast<LV2_URID>(uris.size());
}

struct Timings {
  std::vector<double> seconds;
  std::size_t over_period = 0;
};

// Runs `block` `count` times, paced at `period` when it is non-zero.
template <class Block>
Timings time_blocks(std::size_t count, std::chrono::nanoseconds period, Block block) {
  Timings timings;
  auto next = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (period.count() > 0) {
      next += period;
      std::this_thread::sleep_until(next);
    }
    const auto start = Clock::now();
    block();
    const auto took = Clock::now() - start;
    timings.seconds.push_back(std::chrono::duration<double>(took).count());
    if (period.count() > 0 && took > period) ++timings.over_period;
  }
  return timings;
}

void print(const char* what, Timings timings, bool realtime) {
  const bench::Summary s = bench::summarize(timings.seconds);
  std::printf("%-34s median %7.1f us  p99 %7.1f us  min %7.1f us", what, s.median * 1e6,
              s.p99 * 1e6, s.min * 1e6);
  if (realtime) std::printf("  over the period: %zu", timings.over_period);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: orvane_bench_lv2 BUNDLE_DIR [--frames N] [--blocks N] [--realtime]\n");
    return 2;
  }
  const std::filesystem::path bundle = argv[1];
  std::uint32_t frames = 512;
  std::size_t blocks = 5000;
  bool realtime = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) frames = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    else if (arg == "--blocks" && i + 1 < argc) blocks = static_cast<std::size_t>(std::atol(argv[++i]));
    else if (arg == "--realtime") realtime = true;
    else bench::die("unknown option " + arg);
  }
  std::ifstream file(bundle / lv2::CONFIG_FILE);
  std::stringstream text;
  text << file.rdbuf();
  auto value = json::parse(text.str());
  if (!value) bench::die("cannot read the bundle's settings: " + value.error());
  auto config = lv2::config_from_json(*value);
  if (!config) bench::die(config.error());
  const double rate = 48000;
  const std::chrono::nanoseconds period =
      realtime ? std::chrono::nanoseconds(static_cast<std::int64_t>(frames * 1e9 / rate))
               : std::chrono::nanoseconds(0);
  if (realtime) {
    const sched_param param{.sched_priority = 10};
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
      bench::die("no real-time scheduling for this thread");
    }
  }

  // The bridge, as an LV2 host loads it.
  void* library = dlopen((bundle / lv2::LIBRARY_FILE).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) bench::die(std::string("dlopen: ") + dlerror());
  auto entry = reinterpret_cast<LV2_Lib_Descriptor_Function>(dlsym(library, "lv2_lib_descriptor"));
  LV2_URID_Map map{nullptr, map_uri};
  const auto max_block = static_cast<std::int32_t>(frames);
  const LV2_Options_Option options[] = {
      {LV2_OPTIONS_INSTANCE, 0, map_uri(nullptr, LV2_BUF_SIZE__maxBlockLength), sizeof(std::int32_t),
       map_uri(nullptr, LV2_ATOM__Int), &max_block},
      {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
  const LV2_Feature map_feature{LV2_URID__map, &map};
  const LV2_Feature options_feature{LV2_OPTIONS__options, const_cast<LV2_Options_Option*>(options)};
  const LV2_Feature* features[] = {&map_feature, &options_feature, nullptr};
  const LV2_Lib_Descriptor* descriptors = entry(bundle.c_str(), features);
  if (descriptors == nullptr) bench::die("the bundle has no plug-in");
  const LV2_Descriptor* descriptor = descriptors->get_plugin(descriptors->handle, 0);
  LV2_Handle instance = descriptor->instantiate(descriptor, rate, bundle.c_str(), features);
  if (instance == nullptr) bench::die("instantiate failed");

  const lv2::PortLayout& ports = config->ports;
  std::vector<std::vector<float>> in(ports.audio_inputs, std::vector<float>(frames));
  std::vector<std::vector<float>> out(ports.audio_outputs, std::vector<float>(frames));
  for (auto& plane : in) {
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  }
  for (std::uint32_t c = 0; c < ports.audio_inputs; ++c) {
    descriptor->connect_port(instance, ports.audio_input(c), in[c].data());
  }
  for (std::uint32_t c = 0; c < ports.audio_outputs; ++c) {
    descriptor->connect_port(instance, ports.audio_output(c), out[c].data());
  }
  LV2_Atom_Sequence empty{{sizeof(LV2_Atom_Sequence_Body), map_uri(nullptr, LV2_ATOM__Sequence)},
                          {0, 0}};
  descriptor->connect_port(instance, ports.events_in(), &empty);
  float latency = 0;
  descriptor->connect_port(instance, ports.latency(), &latency);
  descriptor->activate(instance);

  // The same plug-in on a worker driven directly, one request per block.
  host::Launch launch{.launcher = config->launcher, .worker = config->worker,
                      .environment = config->environment};
  auto direct = host::Plugin::open(config->plugin, rate, frames, {.launch = launch});
  if (!direct) bench::die(direct.error().text());
  std::vector<const float*> in_planes;
  std::vector<float*> out_planes;
  for (auto& plane : in) in_planes.push_back(plane.data());
  for (auto& plane : out) out_planes.push_back(plane.data());

  std::printf("%s: %zu blocks of %u frames%s\n", config->name.c_str(), blocks, frames,
              realtime ? ", SCHED_FIFO, paced in real time" : "");
  // A first pass warms both up; the second is measured, in batches that take turns so that
  // both meet the same machine.
  constexpr std::size_t BATCHES = 20;
  for (int pass = 0; pass < 2; ++pass) {
    const std::size_t count = std::max<std::size_t>(1, (pass == 0 ? blocks / 10 : blocks) / BATCHES);
    Timings bridged, plain;
    for (std::size_t batch = 0; batch < BATCHES; ++batch) {
      const Timings b = time_blocks(count, period, [&] { descriptor->run(instance, frames); });
      const Timings p = time_blocks(count, period, [&] {
        if (!direct->process(in_planes, out_planes, frames)) bench::die("process failed");
      });
      bridged.seconds.insert(bridged.seconds.end(), b.seconds.begin(), b.seconds.end());
      plain.seconds.insert(plain.seconds.end(), p.seconds.begin(), p.seconds.end());
      bridged.over_period += b.over_period;
      plain.over_period += p.over_period;
    }
    if (pass == 1) {
      print("LV2 bridge run()", bridged, realtime);
      print("host::Plugin::process (the floor)", plain, realtime);
      std::vector<double> a = bridged.seconds, b = plain.seconds;
      const double added = bench::summarize(a).median - bench::summarize(b).median;
      std::printf("added by the bridge per block: %.1f us (median)\n", added * 1e6);
    }
  }
  descriptor->deactivate(instance);
  descriptor->cleanup(instance);
  descriptors->cleanup(descriptors->handle);
  return 0;
}
