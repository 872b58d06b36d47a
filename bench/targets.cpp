#include "bench/targets.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace orvane::bench {
namespace {

// The one-thread echo is the pipe floor; echo+srw is the floor shaped like the worker (a reader
// thread handing each frame to the main thread over the channel on an SRW lock and condition
// variable, the reply written by the main thread); echo+spin is that shape on the worker's own
// channel lock. worker/srw is the worker with the plain SRW lock; the stdsync builds put the
// channel on std::mutex and std::condition_variable (through the Wine server under Wine).
constexpr Program PROGRAMS[] = {
    {"worker", "orvane-vst2-worker.exe", true},
    {"echo", "bench/orvane_bench_echo.exe", false},
    {"echo+srw", "bench/orvane_bench_echo_srw.exe", false},
    {"echo+spin", "bench/orvane_bench_echo_spin.exe", false},
    {"worker/srw", "bench/orvane-vst2-worker-srw.exe", true},
    {"worker/stdsync", "bench/orvane-vst2-worker-stdsync.exe", true},
    {"echo+stdsync", "bench/orvane_bench_echo_stdsync.exe", false},
};

}  // namespace

std::span<const Program> programs() { return PROGRAMS; }

bool wanted(const Options& options, const std::vector<std::string>& chosen,
            const Program& program) {
  return listed(chosen, program.name) &&
         std::filesystem::exists(options.windows_build / program.exe);
}

std::unique_ptr<client::Worker> start_program(const Options& options, const Program& program,
                                              std::size_t reply_bytes) {
  const auto exe = options.windows_build / program.exe;
  if (!program.is_worker) {
    const Environment environment{{"ORVANE_BENCH_ECHO_REPLY_BYTES", std::to_string(reply_bytes)}};
    return std::make_unique<client::Worker>(start(options, exe, environment));
  }
  auto worker = std::make_unique<client::Worker>(start(options, exe));
  const auto plugin = options.windows_build / "examples" / "plugins" / "orvane_gain.dll";
  must_succeed(*worker, open_request(1, plugin, BLOCK_SIZE));
  return worker;
}

std::vector<std::string> split(std::string_view list) {
  std::vector<std::string> items;
  std::size_t begin = 0;
  while (begin <= list.size()) {
    const std::size_t comma = std::min(list.find(',', begin), list.size());
    items.emplace_back(list.substr(begin, comma - begin));
    begin = comma + 1;
  }
  return items;
}

bool listed(const std::vector<std::string>& list, std::string_view item) {
  return list.empty() || std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::uint8_t> stereo_audio(std::size_t frames, std::size_t seed) {
  std::vector<float> samples(2 * frames);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.25f * std::sin(0.01f * static_cast<float>(i + 97 * seed));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  return {bytes, bytes + samples.size() * sizeof(float)};
}

std::vector<std::uint8_t> process_frame(std::uint64_t id, std::size_t frames, json::Object members,
                                        std::size_t seed) {
  members.insert_or_assign("frames", json::Value(std::uint64_t{frames}));
  return client::encode_frame(request(id, "process", std::move(members)),
                              stereo_audio(frames, seed));
}

client::Frame must_answer(client::Worker& process, std::string_view name,
                          std::span<const std::uint8_t> frame) {
  auto sent = process.send_raw(frame);
  if (!sent) die(std::string(name) + ": " + sent.error() + "; " + process.error_output());
  auto reply = process.receive(std::chrono::seconds(20));
  if (!reply) die(std::string(name) + ": " + reply.error() + "; " + process.error_output());
  if (member(reply->control, "ok") != json::Value(true)) {
    die(std::string(name) + " failed: " + json::to_string(reply->control));
  }
  return std::move(*reply);
}

}  // namespace orvane::bench
