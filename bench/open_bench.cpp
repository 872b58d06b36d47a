// Opening a plug-in: the wall time from spawning the worker under Wine to the "open" reply, and
// the worker's own "startup_seconds", for the example gain plug-in, the test plug-in, and the
// test plug-in with 256 MiB of pseudo-random bytes appended after its PE image (a loader ignores
// trailing data; the file is made in a temporary folder and removed at the end). The difference
// between the last two is the time the worker spends hashing the extra bytes, compared with
// `openssl dgst -sha256` on the same file in the same run. The spawn floor is an echo program
// started the same way answering one frame. Also prints the in-process SHA-256 throughput of
// both engines, natively.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>

#include "bench/support.hpp"
#include "codecs/sha256.hpp"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t OVERLAY_BYTES = 256u << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::filesystem::path g_scratch;  // removed at exit
void remove_scratch() {
  std::error_code ignored;
  if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ignored);
}

// The test plug-in followed by 256 MiB of xorshift bytes.
std::filesystem::path make_large_dll(const std::filesystem::path& source) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary folder");
  g_scratch = pattern;
  std::atexit(remove_scratch);
  const auto target = g_scratch / "large_plugin.dll";
  std::filesystem::copy_file(source, target);
  std::ofstream out(target, std::ios::binary | std::ios::app);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t written = 0; written < OVERLAY_BYTES; written += block.size() * 8) {
    for (auto& word : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
  }
  if (!out) die("cannot write " + target.string());
  return target;
}

client::Worker start_worker(const Options& options, const Environment& environment) {
  return start(options, options.windows_build / "orvane-vst2-worker.exe", environment);
}

struct Opened {
  double wall = 0;     // spawn to open reply
  double startup = 0;  // the worker's "startup_seconds"
  std::string sha256;
};

Opened open_once(const Options& options, const std::filesystem::path& plugin,
                 const Environment& environment = {}) {
  const auto start = Clock::now();
  client::Worker worker = start_worker(options, environment);
  const json::Value result = must_succeed(worker, open_request(1, plugin, 512));
  Opened opened{seconds_since(start), member(result, "startup_seconds").number().value_or(-1), ""};
  if (const std::string* sha = member(result, "binary_sha256").if_string()) opened.sha256 = *sha;
  must_succeed(worker, request(2, "close"));
  (void)worker.wait();
  return opened;
}

// Spawn to the first reply of the echo: what starting any program under Wine costs here.
double echo_spawn_once(const Options& options) {
  const auto start = Clock::now();
  client::Worker echo =
      bench::start(options, options.windows_build / "bench" / "orvane_bench_echo.exe",
                   {{"ORVANE_BENCH_ECHO_REPLY_BYTES", "64"}});
  auto reply = echo.request(request(1, "close"));
  if (!reply) die("echo: " + reply.error());
  const double wall = seconds_since(start);
  echo.close_input();
  (void)echo.wait();
  return wall;
}

// Spawn to the worker's first reply, with no plug-in: a "close" before any "open" is refused at
// once ("Worker must be opened first") and the worker exits.
double worker_spawn_once(const Options& options) {
  const auto start = Clock::now();
  client::Worker worker = start_worker(options, {});
  auto reply = worker.request(request(1, "close"));
  if (!reply) die("worker: " + reply.error());
  const double wall = seconds_since(start);
  (void)worker.wait();
  return wall;
}

struct Openssl {
  double seconds = 0;
  std::string sha256;
};

Openssl openssl_once(const std::filesystem::path& file) {
  const auto start = Clock::now();
  const std::string command = "openssl dgst -sha256 -r '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) die("cannot run openssl");
  char digest[65] = {};
  const std::size_t got = std::fread(digest, 1, 64, pipe);
  char rest[512];
  while (std::fread(rest, 1, sizeof rest, pipe) > 0) {
  }
  if (pclose(pipe) != 0 || got != 64) die("openssl dgst failed");
  return {seconds_since(start), std::string(digest, 64)};
}

double median_of(std::vector<double> samples) { return summarize(samples).median; }

std::vector<std::uint8_t> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double memory_hash_seconds(const std::vector<std::uint8_t>& bytes, Sha256Engine engine) {
  Sha256 sha(engine);
  const auto start = Clock::now();
  sha.update(bytes.data(), bytes.size());
  (void)sha.finish();
  return seconds_since(start);
}

// The worker's way natively: 8192-byte reads from the file into the digest.
double streamed_hash_seconds(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) die("cannot open " + file.string());
  Sha256 sha;
  std::uint8_t chunk[8192];
  const auto start = Clock::now();
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) sha.update(chunk, got);
  (void)sha.finish();
  const double seconds = seconds_since(start);
  ::close(fd);
  return seconds;
}

double mb_per_second(double bytes, double seconds) { return bytes / seconds / 1e6; }

struct Row {
  std::string name;
  std::filesystem::path file;
  Environment environment;
};

void print_row(const std::string& name, double bytes, double wall, double startup) {
  std::cout << std::left << std::setw(30) << name << std::right << std::setw(12)
            << (bytes > 0 ? std::to_string(static_cast<long long>(bytes)) : "-") << std::setw(10)
            << fixed(1e3 * wall, 1) << std::setw(12)
            << (startup >= 0 ? fixed(1e3 * startup, 2) : "-") << "\n";
}

double median_seconds(std::size_t repeats, const auto& once) {
  std::vector<double> samples;
  for (std::size_t i = 0; i < repeats; ++i) samples.push_back(once());
  return median_of(samples);
}

// The worker's hashing rate from the start-up difference, against openssl and the native engines.
void print_hashing(const std::filesystem::path& large, const std::string& worker_sha,
                   double extra_seconds, std::size_t repeats) {
  const auto size = static_cast<double>(std::filesystem::file_size(large));
  std::string openssl_sha = openssl_once(large).sha256;  // also warms the page cache
  const double openssl = median_seconds(repeats, [&] { return openssl_once(large).seconds; });
  const double worker_rate = mb_per_second(OVERLAY_BYTES, extra_seconds);
  const double openssl_rate = mb_per_second(size, openssl);
  std::cout << "\nHashing 256 MiB (MB = 10^6 bytes)\n"
            << "  worker under Wine (startup difference " << fixed(1e3 * extra_seconds, 1)
            << " ms): " << fixed(worker_rate, 0) << " MB/s\n"
            << "  openssl dgst -sha256 (process included, " << fixed(1e3 * openssl, 1)
            << " ms): " << fixed(openssl_rate, 0) << " MB/s\n"
            << "  ratio worker/openssl " << fixed(worker_rate / openssl_rate, 3)
            << " (target >= 0.8: " << (worker_rate >= 0.8 * openssl_rate ? "met" : "MISSED")
            << "); digests " << (worker_sha == openssl_sha ? "agree" : "DIFFER") << "\n";
  const std::vector<std::uint8_t> bytes = read_file(large);
  for (Sha256Engine engine : {Sha256Engine::portable, Sha256Engine::sha_ni}) {
    const bool ni = engine == Sha256Engine::sha_ni;
    if (ni && !sha_ni_available()) continue;
    const double seconds =
        median_seconds(repeats, [&] { return memory_hash_seconds(bytes, engine); });
    std::cout << "  native Sha256, " << (ni ? "SHA-NI" : "portable")
              << " engine, in memory: " << fixed(mb_per_second(size, seconds), 0) << " MB/s\n";
  }
  const double streamed = median_seconds(repeats, [&] { return streamed_hash_seconds(large); });
  std::cout << "  native Sha256, automatic engine, 8192-byte reads from the file: "
            << fixed(mb_per_second(size, streamed), 0) << " MB/s\n";
}

int run(const Options& options) {
  const std::size_t repeats = std::max<std::size_t>(3, static_cast<std::size_t>(9 * options.scale));
  const auto test_plugin = options.windows_build / "tests" / "plugins" / "test_plugin.dll";
  const auto gain = options.windows_build / "examples" / "plugins" / "orvane_gain.dll";
  const auto large = make_large_dll(test_plugin);
  const Row rows[] = {{"orvane_gain.dll", gain, {}},
                      {"test_plugin.dll", test_plugin, {}},
                      {"test_plugin.dll + 256 MiB", large, {}}};

  std::cout << "Open: spawn to open reply, medians of " << repeats << " runs\n"
            << std::left << std::setw(30) << "program" << std::right << std::setw(12) << "bytes"
            << std::setw(10) << "wall ms" << std::setw(12) << "startup ms"
            << "\n";
  (void)echo_spawn_once(options);  // the first start after a build pays for page-ins
  std::vector<double> spawn;
  for (std::size_t i = 0; i < repeats; ++i) spawn.push_back(echo_spawn_once(options));
  print_row("echo spawn (floor)", 0, median_of(spawn), -1);
  (void)worker_spawn_once(options);
  print_row("worker spawn, first reply", 0,
            median_seconds(repeats, [&] { return worker_spawn_once(options); }), -1);

  std::vector<double> startups(std::size(rows));
  std::string large_sha;
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    (void)open_once(options, rows[r].file);
    std::vector<double> wall, startup;
    for (std::size_t i = 0; i < repeats; ++i) {
      const Opened opened = open_once(options, rows[r].file, rows[r].environment);
      wall.push_back(opened.wall);
      startup.push_back(opened.startup);
      large_sha = opened.sha256;
    }
    startups[r] = median_of(startup);
    print_row(rows[r].name, static_cast<double>(std::filesystem::file_size(rows[r].file)),
              median_of(wall), startups[r]);
  }
  print_hashing(large, large_sha, startups[2] - startups[1], repeats);
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  return orvane::bench::run(orvane::bench::parse_options(argc, argv));
}
