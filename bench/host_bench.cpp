// The host library's cost per block, against the raw frame exchange with the same worker.
//
// Three ways to run the same stereo blocks through the test plug-in under Wine, in batches that
// take turns so that drift of the machine hits all alike:
//   raw        pre-encoded request frames through the raw test access (the floor: no encoding,
//              no checks beyond framing)
//   process    Plugin::process, one block at a time: encoding, id and envelope checks, copies
//   2 in flight  Plugin::submit_process / collect with two blocks outstanding
// Prints the median and p99 per block, and blocks per second, with each ratio to raw.
#include <array>
#include <chrono>
#include <iostream>

#include "bench/support.hpp"
#include "host/plugin.hpp"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t FRAMES = 256;
constexpr std::size_t BATCH = 250;

struct Variant {
  std::string name;
  std::vector<double> micros = {};  // per block
  double seconds = 0;          // all batches together
  std::size_t blocks = 0;
};

struct Planes {
  std::array<std::array<float, FRAMES>, 2> in{};
  std::array<std::array<float, FRAMES>, 2> out{};
  std::array<const float*, 2> inputs{in[0].data(), in[1].data()};
  std::array<float*, 2> outputs{out[0].data(), out[1].data()};
};

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void raw_batch(client::Worker& worker, const std::vector<std::uint8_t>& frame, Variant& v) {
  const auto batch_start = Clock::now();
  for (std::size_t i = 0; i < BATCH; ++i) {
    const auto start = Clock::now();
    if (auto sent = worker.send_raw(frame); !sent) die(sent.error());
    if (auto reply = worker.receive(); !reply) die(reply.error());
    v.micros.push_back(micros_since(start));
  }
  v.seconds += micros_since(batch_start) / 1e6;
  v.blocks += BATCH;
}

void typed_batch(host::Plugin& plugin, Planes& planes, Variant& v) {
  const auto batch_start = Clock::now();
  for (std::size_t i = 0; i < BATCH; ++i) {
    const auto start = Clock::now();
    if (auto done = plugin.process(planes.inputs, planes.outputs, FRAMES); !done) {
      die(done.error().text());
    }
    v.micros.push_back(micros_since(start));
  }
  v.seconds += micros_since(batch_start) / 1e6;
  v.blocks += BATCH;
}

// Time per block is the gap between collected blocks once two are in flight.
void pipelined_batch(host::Plugin& plugin, Planes& planes, Variant& v) {
  const host::Block block{.inputs = planes.inputs, .frames = FRAMES};
  const auto batch_start = Clock::now();
  if (!plugin.submit_process(block)) die("submit failed");
  auto last = Clock::now();
  for (std::size_t i = 0; i < BATCH; ++i) {
    if (i + 1 < BATCH) {
      if (auto sent = plugin.submit_process(block); !sent) die(sent.error().text());
    }
    if (auto done = plugin.collect(planes.outputs); !done) die(done.error().text());
    v.micros.push_back(micros_since(last));
    last = Clock::now();
  }
  v.seconds += micros_since(batch_start) / 1e6;
  v.blocks += BATCH;
}

void report(const Variant& v, double raw_median, double raw_rate) {
  std::vector<double> samples = v.micros;
  const Summary s = summarize(samples);
  const double rate = static_cast<double>(v.blocks) / v.seconds;
  std::cout << "  " << v.name << std::string(14 - v.name.size(), ' ') << "median "
            << fixed(s.median, 1) << " us  p99 " << fixed(s.p99, 1) << " us  " << fixed(rate, 0)
            << " blocks/s  (median x" << fixed(s.median / raw_median, 2) << ", rate x"
            << fixed(rate / raw_rate, 2) << " of raw)\n";
}

int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const auto worker_exe = options.windows_build / "orvane-vst2-worker.exe";
  const auto plugin_dll = options.windows_build / "tests" / "plugins" / "test_plugin.dll";
  const std::size_t rounds = std::max<std::size_t>(2, static_cast<std::size_t>(40 * options.scale));

  client::Worker raw = start(options, worker_exe);
  must_succeed(raw, open_request(1, plugin_dll, FRAMES));
  std::vector<float> samples(2 * FRAMES, 0.25f);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  const auto frame =
      client::encode_frame(request(2, "process", {{"frames", json::Value(std::uint64_t{FRAMES})}}),
                           std::span(bytes, samples.size() * sizeof(float)));

  host::Options typed{.launch = host::Launch{.launcher = {options.wine_run.string()},
                                             .worker = worker_exe.string()}};
  auto single = host::Plugin::open(plugin_dll.string(), 48000, FRAMES, typed);
  auto pipelined = host::Plugin::open(plugin_dll.string(), 48000, FRAMES, typed);
  if (!single || !pipelined) die("open failed");
  Planes planes;
  for (auto& plane : planes.in) plane.fill(0.25f);

  Variant variants[] = {{"raw"}, {"process"}, {"2 in flight"}};
  // Warm-up, then batches in turn.
  for (std::size_t round = 0; round <= rounds; ++round) {
    raw_batch(raw, frame, variants[0]);
    typed_batch(*single, planes, variants[1]);
    pipelined_batch(*pipelined, planes, variants[2]);
    if (round == 0) {
      for (Variant& v : variants) v = Variant{v.name};
    }
  }
  std::vector<double> raw_samples = variants[0].micros;
  const double raw_median = summarize(raw_samples).median;
  const double raw_rate = static_cast<double>(variants[0].blocks) / variants[0].seconds;
  std::cout << "stereo blocks of " << FRAMES << " frames through test_plugin.dll, "
            << variants[0].blocks << " per variant\n";
  for (const Variant& v : variants) report(v, raw_median, raw_rate);
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) { return orvane::bench::run(argc, argv); }
