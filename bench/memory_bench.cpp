// Memory of the worker process: VmRSS (resident now) and VmHWM (peak resident) from
// /proc/PID/status of the process the client spawned. After the launcher's exec that process
// is the wine64 loader running the worker, so the figures are the Windows process including
// Wine's own DLLs and heaps (the Wine server is a separate process and not counted). The peak
// is reset through /proc/PID/clear_refs before each step, so each step reports its own peak.
//
// Steps: the example gain plug-in opened and idle, then after 1000 process blocks; the test
// plug-in with a 4 MiB bank chunk opened, then save_state, then load_state of that document,
// repeated, to see the resident size come back down.
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <thread>

#include "bench/support.hpp"

namespace orvane::bench {
namespace {

constexpr std::size_t CHUNK_BYTES = 4'194'304;

struct Memory {
  double rss_mib = 0;
  double peak_mib = 0;
};

Memory memory_of(pid_t pid) {
  auto mib = [&](const char* field) {
    auto kib = status_kib(pid, field);
    if (!kib) die(std::string("no ") + field + " for pid " + std::to_string(pid));
    return static_cast<double>(*kib) / 1024.0;
  };
  return {mib("VmRSS"), mib("VmHWM")};
}

void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void print_step(const std::string& step, const Memory& memory) {
  std::cout << std::left << std::setw(46) << step << std::right << std::setw(10)
            << fixed(memory.rss_mib, 1) << std::setw(12) << fixed(memory.peak_mib, 1) << "\n";
}

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text) c = c == '\0' ? ' ' : c;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

client::Worker open_worker(const Options& options, const std::filesystem::path& plugin,
                           const Environment& environment) {
  client::Worker worker =
      start(options, options.windows_build / "orvane-vst2-worker.exe", environment);
  must_succeed(worker, open_request(1, plugin, 512));
  return worker;
}

void gain_steps(const Options& options) {
  client::Worker worker =
      open_worker(options, options.windows_build / "examples" / "plugins" / "orvane_gain.dll", {});
  const pid_t pid = worker.pid();
  std::cout << "measured process " << pid << ": " << command_line(pid) << "\n";
  print_step("gain plug-in, open, idle (peak since start)", memory_of(pid));
  reset_peak(pid);
  const std::vector<std::uint8_t> audio(256 * 2 * sizeof(float), 0);
  const json::Value block = request(2, "process", {{"frames", json::Value(std::uint64_t{256})}});
  for (int i = 0; i < 1000; ++i) must_succeed(worker, block, audio);
  print_step("gain plug-in, after 1000 blocks of 256", memory_of(pid));
  must_succeed(worker, request(3, "close"));
}

// False when the worker cannot save or load state.
bool chunk_steps(const Options& options) {
  const Environment environment{
      {"ORVANE_TEST_PLUGIN", "chunk=bank:" + std::to_string(CHUNK_BYTES)}};
  client::Worker worker = open_worker(
      options, options.windows_build / "tests" / "plugins" / "test_plugin.dll", environment);
  const pid_t pid = worker.pid();
  print_step("chunk plug-in (4 MiB bank), open, idle", memory_of(pid));
  for (int round = 1; round <= 5; ++round) {
    reset_peak(pid);
    auto saved = worker.request(request(10 + round, "save_state"), {}, std::chrono::seconds(60));
    if (!saved) die("save_state: " + saved.error());
    if (member(saved->control, "ok") != json::Value(true)) {
      std::cout << "save_state not available: " << json::to_string(member(saved->control, "error"))
                << "\n";
      return false;
    }
    json::Value document = member(member(saved->control, "result"), "state");
    print_step("round " + std::to_string(round) + ": after save_state (peak of the step)",
               memory_of(pid));
    reset_peak(pid);
    must_succeed(worker, request(20 + round, "load_state", {{"state", std::move(document)}}));
    print_step("round " + std::to_string(round) + ": after load_state (peak of the step)",
               memory_of(pid));
  }
  reset_peak(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  print_step("idle for 0.5 s after the last round", memory_of(pid));
  must_succeed(worker, request(99, "close"));
  return true;
}

int run(const Options& options) {
  std::cout << "Worker memory (MiB), VmRSS and VmHWM of the Windows process under Wine\n"
            << std::left << std::setw(46) << "step" << std::right << std::setw(10) << "VmRSS"
            << std::setw(12) << "VmHWM"
            << "\n";
  gain_steps(options);
  (void)chunk_steps(options);  // says so itself when the worker cannot save state
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  return orvane::bench::run(orvane::bench::parse_options(argc, argv));
}
