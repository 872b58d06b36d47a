// Soak: does the worker stay the same size over a long run, and does every fresh worker load
// and unload its plug-in?
//
//   orvane_bench_soak [--blocks N] [--noise-blocks N] [--cycles N] [--jobs J] [--scale X]
//
// 1. N process requests (default 1,000,000) of 64 frames through the example gain plug-in, each
//    with a parameter update and two MIDI events: VmRSS, threads (/proc/PID/status) and open
//    descriptors (/proc/PID/fd) of the Wine process at 10,000 blocks and at the end.
// 2. The same with the test plug-in printing 4 KiB per block through the C runtime and the
//    standard output handle, and a thread of its own printing meanwhile.
// 3. N open/close cycles (default 1,000), each in a fresh worker, J at a time: every worker must
//    exit with 0 and the plug-in's log must show its DLL unloaded by FreeLibrary every time.
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <thread>

#include "bench/support.hpp"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Figures {
  double rss_mib = 0;
  std::uint64_t threads = 0;
  std::uint64_t descriptors = 0;
};

Figures figures_of(pid_t pid) {
  Figures figures;
  figures.rss_mib = static_cast<double>(status_kib(pid, "VmRSS").value_or(0)) / 1024.0;
  figures.threads = status_kib(pid, "Threads").value_or(0);  // a plain number, read the same way
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++figures.descriptors;
  }
  return figures;
}

void print(const std::string& step, const Figures& f) {
  std::cout << std::left << std::setw(60) << step << std::right << std::setw(10)
            << fixed(f.rss_mib, 2) << std::setw(9) << f.threads << std::setw(13) << f.descriptors
            << "\n";
}

// 16 rotating requests: a parameter update and a note on and off in each.
std::vector<json::Value> block_requests() {
  std::vector<json::Value> requests;
  for (std::uint64_t i = 0; i < 16; ++i) {
    json::Object members{{"frames", std::uint64_t{64}}};
    members.emplace("parameters", json::Array{json::Array{std::uint64_t{0}, 0.25 + 0.03 * i}});
    members.emplace(
        "midi",
        json::Array{json::Array{std::uint64_t{0}, std::uint64_t{144}, 60 + i, std::uint64_t{100}},
                    json::Array{std::uint64_t{63}, std::uint64_t{128}, 60 + i, std::uint64_t{0}}});
    requests.push_back(request(10 + i, "process", std::move(members)));
  }
  return requests;
}

// Runs `blocks` blocks through an opened worker and reports the figures at 10,000 and at the end.
// Returns false when the end differs from the figures at 10,000 by 1 % or more in size, or at
// all in threads or descriptors.
bool long_run(const Options& options, const std::string& name, const fs::path& plugin,
              const Environment& environment, std::uint64_t blocks) {
  client::Worker worker =
      start(options, options.windows_build / "orvane-vst2-worker.exe", environment);
  must_succeed(worker, open_request(1, plugin, 64));
  const pid_t pid = worker.pid();
  const std::vector<json::Value> requests = block_requests();
  const std::vector<std::uint8_t> audio(64 * 2 * sizeof(float), 0);
  const std::uint64_t early = std::min<std::uint64_t>(10'000, blocks);
  Figures at_early;
  const auto start_time = std::chrono::steady_clock::now();
  for (std::uint64_t block = 1; block <= blocks; ++block) {
    auto reply = worker.request(requests[block % requests.size()], audio, 60s);
    if (!reply || member(reply->control, "ok") != json::Value(true)) {
      die(name + ": block " + std::to_string(block) + ": " +
          (reply ? json::to_string(reply->control) : reply.error()));
    }
    if (block == early) {
      at_early = figures_of(pid);
      print(name + ", after " + std::to_string(block) + " blocks", at_early);
    }
  }
  const Figures at_end = figures_of(pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  print(name + ", after " + std::to_string(blocks) + " blocks", at_end);
  const double growth = (at_end.rss_mib - at_early.rss_mib) / at_early.rss_mib * 100.0;
  std::cout << "    VmRSS change " << fixed(growth, 3) << " %, " << fixed(seconds, 1) << " s, "
            << fixed(seconds / static_cast<double>(blocks) * 1e6, 1) << " us per block\n";
  must_succeed(worker, request(999, "close"));
  auto code = worker.wait(60s);
  if (!code || *code != 0) die(name + ": the worker did not exit with 0");
  return std::abs(growth) < 1.0 && at_end.threads == at_early.threads &&
         at_end.descriptors == at_early.descriptors;
}

// Fresh workers, each opening and closing the test plug-in with its unload logged.
bool cycles(const Options& options, std::size_t count, std::size_t jobs) {
  const fs::path dir = fs::temp_directory_path() / ("orvane-soak-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path plugin = options.windows_build / "tests" / "plugins" / "test_plugin.dll";
  std::atomic<std::size_t> next{0}, failures{0};
  const auto start_time = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (std::size_t j = 0; j < jobs; ++j) {
      threads.emplace_back([&, j] {
        const fs::path log = dir / ("cycles" + std::to_string(j) + ".log");
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
          client::Worker worker = start(
              options, options.windows_build / "orvane-vst2-worker.exe",
              {{"ORVANE_TEST_PLUGIN", "log_unload"}, {"ORVANE_TEST_PLUGIN_LOG", log.string()}});
          auto opened = worker.request(open_request(1, plugin, 64), {}, 60s);
          auto closed = worker.request(request(2, "close"), {}, 60s);
          auto code = worker.wait(60s);
          const bool ok = opened && closed && member(opened->control, "ok") == json::Value(true) &&
                          member(closed->control, "ok") == json::Value(true) && code && *code == 0;
          if (!ok) ++failures;
        }
      });
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  std::size_t entries = 0, unloads = 0;
  for (const auto& file : fs::directory_iterator(dir)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      entries += line == "entry";
      unloads += line == "unload";
    }
  }
  fs::remove_all(dir);
  std::cout << count << " open/close cycles in fresh workers, " << jobs
            << " at a time: " << count - failures << " exited with 0 after both replies; "
            << entries << " entry point calls, " << unloads << " unloads by FreeLibrary; "
            << fixed(seconds, 1) << " s\n";
  return failures == 0 && entries == count && unloads == count;
}

int run(const Options& options) {
  std::uint64_t blocks = 1'000'000, noise_blocks = 20'000, cycle_count = 1000, jobs = 8;
  for (std::size_t i = 0; i + 1 < options.rest.size(); i += 2) {
    const std::uint64_t value = std::strtoull(options.rest[i + 1].c_str(), nullptr, 10);
    if (options.rest[i] == "--blocks") blocks = value;
    if (options.rest[i] == "--noise-blocks") noise_blocks = value;
    if (options.rest[i] == "--cycles") cycle_count = value;
    if (options.rest[i] == "--jobs") jobs = value;
  }
  auto scaled = [&](std::uint64_t n) {
    return std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(static_cast<double>(n) * options.scale));
  };
  std::cout << std::left << std::setw(60) << "Wine process of the worker" << std::right
            << std::setw(10) << "VmRSS MiB" << std::setw(9) << "threads" << std::setw(13)
            << "descriptors"
            << "\n";
  bool flat = long_run(options, "gain plug-in",
                       options.windows_build / "examples" / "plugins" / "orvane_gain.dll", {},
                       scaled(blocks));
  flat &= long_run(options, "test plug-in, 8 KiB of output a block",
                   options.windows_build / "tests" / "plugins" / "test_plugin.dll",
                   {{"ORVANE_TEST_PLUGIN", "spew=4096"}}, scaled(noise_blocks));
  const bool unloaded = cycles(options, scaled(cycle_count), jobs);
  std::cout << (flat ? "flat" : "NOT flat") << "; " << (unloaded ? "every" : "NOT every")
            << " cycle unloaded its DLL\n";
  return flat && unloaded ? 0 : 1;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  return orvane::bench::run(orvane::bench::parse_options(argc, argv));
}
