// Round trip of one "process" block through the worker under Wine, against the floor of a bare
// echo launched the same way that reads the same request frames and writes replies of the same
// size through the worker's own reader, writer and standard handles.
//
// For each block size (64, 256, 1024 frames) and request kind (plain, one parameter update per
// block, 16 MIDI events) every target gets a warm-up, then the targets take turns in batches so
// that drift of the machine hits all of them alike. Prints median and p99 in microseconds and
// the ratio of each median to the echo's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>

#include "bench/support.hpp"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t BLOCK_SIZE = 1024;
constexpr std::size_t ROTATION = 16;  // distinct pre-encoded requests per case
constexpr std::size_t BATCH = 500;
constexpr std::size_t MIDI_EVENTS = 16;

enum class Kind { plain, parameters, midi };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::plain:
      return "plain";
    case Kind::parameters:
      return "param/block";
    case Kind::midi:
      return "16 midi";
  }
  return "?";
}

const char* kind_key(Kind kind) {
  return kind == Kind::plain ? "plain" : kind == Kind::parameters ? "param" : "midi";
}

struct Case {
  std::size_t frames;
  Kind kind;
  std::size_t trips;
};

// One program answering requests: the worker, an echo, or a test build of either.
struct Target {
  std::string name;
  bool is_worker = false;
  std::unique_ptr<client::Worker> process;
  std::vector<double> micros;
  std::vector<double> process_micros;  // the worker's own "process_seconds"
  std::vector<double> reply_bytes;
};

// Stereo input: two channels of a quiet sine, planar.
std::vector<std::uint8_t> audio(std::size_t frames, std::size_t seed) {
  std::vector<float> samples(2 * frames);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.25f * std::sin(0.01f * static_cast<float>(i + 97 * seed));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  return {bytes, bytes + samples.size() * sizeof(float)};
}

json::Value process_control(const Case& c, std::size_t k) {
  json::Object members{{"frames", json::Value(std::uint64_t{c.frames})}};
  if (c.kind == Kind::parameters) {
    const double value = 0.4 + 0.01 * static_cast<double>(k);
    members.emplace("parameters", json::Array{json::Array{json::Value(std::uint64_t{0}), value}});
  }
  if (c.kind == Kind::midi) {
    json::Array events;
    for (std::size_t e = 0; e < MIDI_EVENTS; ++e) {
      const std::uint64_t delta = e * c.frames / MIDI_EVENTS;
      const std::uint64_t status = e % 2 == 0 ? 144 : 128;
      events.emplace_back(json::Array{json::Value(delta), json::Value(status),
                                      json::Value(std::uint64_t{48 + e + k}),
                                      json::Value(std::uint64_t{100})});
    }
    members.emplace("midi", std::move(events));
  }
  return request(1000 + k, "process", std::move(members));
}

std::vector<std::vector<std::uint8_t>> encode_case(const Case& c) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t k = 0; k < ROTATION; ++k) {
    frames.push_back(client::encode_frame(process_control(c, k), audio(c.frames, k)));
  }
  return frames;
}

// One request and its reply; records the time and, from the reply, its sizes.
void trip(Target& target, const std::vector<std::uint8_t>& frame, bool record) {
  const auto start = Clock::now();
  auto sent = target.process->send_raw(frame);
  if (!sent) die(target.name + ": " + sent.error() + "; " + target.process->error_output());
  auto reply = target.process->receive(std::chrono::seconds(20));
  const auto end = Clock::now();
  if (!reply) die(target.name + ": " + reply.error() + "; " + target.process->error_output());
  if (member(reply->control, "ok") != json::Value(true)) {
    die(target.name + " failed: " + json::to_string(reply->control));
  }
  if (!record) return;
  target.micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  if (!target.is_worker) return;
  const json::Value& result = member(reply->control, "result");
  target.process_micros.push_back(1e6 * member(result, "process_seconds").number().value_or(0));
  target.reply_bytes.push_back(static_cast<double>(json::to_string(reply->control).size()));
}

void run_trips(Target& target, const std::vector<std::vector<std::uint8_t>>& frames,
               std::size_t count, bool record) {
  for (std::size_t i = 0; i < count; ++i) trip(target, frames[i % frames.size()], record);
}

Target make_target(std::string name, bool is_worker, std::unique_ptr<client::Worker> process) {
  Target target;
  target.name = std::move(name);
  target.is_worker = is_worker;
  target.process = std::move(process);
  return target;
}

// Where a target's program is, relative to the Windows build folder.
struct Program {
  const char* name;
  const char* exe;
  bool is_worker;
  bool threaded;  // echo only: reader thread and channel, as in the worker
};

// The first two are the worker and the floor; the rest show what the reader thread's hand-over
// costs: the echo with the worker's channel, and test builds (bench/variants) of the worker and
// of that echo with the channel before the Win32 lock (stdsync) and with a spinning receiver
// (win32spin), when they have been built.
constexpr Program PROGRAMS[] = {
    {"worker", "orvane-vst2-worker.exe", true, false},
    {"echo", "bench/orvane_bench_echo.exe", false, false},
    {"echo+channel", "bench/orvane_bench_echo.exe", false, true},
    {"worker/stdsync", "bench/orvane-vst2-worker-stdsync.exe", true, false},
    {"echo+channel/stdsync", "bench/orvane_bench_echo_stdsync.exe", false, true},
    {"worker/win32spin", "bench/orvane-vst2-worker-win32spin.exe", true, false},
    {"echo+channel/win32spin", "bench/orvane_bench_echo_win32spin.exe", false, true},
};

// Filters from the command line: --targets NAME,... (the echo always runs),
// --sizes 64,256,... and --kinds plain,param,midi. Empty lists keep everything.
struct Selection {
  std::vector<std::string> targets, sizes, kinds;
};

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t begin = 0;
  while (begin <= list.size()) {
    const std::size_t comma = std::min(list.find(',', begin), list.size());
    items.push_back(list.substr(begin, comma - begin));
    begin = comma + 1;
  }
  return items;
}

Selection selection(const Options& options) {
  Selection chosen;
  for (std::size_t i = 0; i + 1 < options.rest.size(); i += 2) {
    const std::string& flag = options.rest[i];
    auto& list = flag == "--targets" ? chosen.targets
                 : flag == "--sizes" ? chosen.sizes
                 : flag == "--kinds" ? chosen.kinds
                                     : (die("unknown option " + flag), chosen.kinds);
    list = split(options.rest[i + 1]);
  }
  if (options.rest.size() % 2 != 0) die("option without a value: " + options.rest.back());
  return chosen;
}

bool listed(const std::vector<std::string>& list, const std::string& item) {
  return list.empty() || std::find(list.begin(), list.end(), item) != list.end();
}

// The echo always; the others when chosen (all by default) and built.
bool wanted(const Options& options, const Selection& chosen, std::size_t program) {
  if (program == 1) return true;
  return listed(chosen.targets, PROGRAMS[program].name) &&
         std::filesystem::exists(options.windows_build / PROGRAMS[program].exe);
}

std::unique_ptr<client::Worker> start_target(const Options& options, const Program& program,
                                             std::size_t reply_bytes) {
  const auto exe = options.windows_build / program.exe;
  if (!program.is_worker) {
    Environment environment{{"ORVANE_BENCH_ECHO_REPLY_BYTES", std::to_string(reply_bytes)},
                            {"ORVANE_BENCH_ECHO_THREAD", program.threaded ? "1" : "0"}};
    return std::make_unique<client::Worker>(start(options, exe, environment));
  }
  auto worker = std::make_unique<client::Worker>(start(options, exe));
  const auto plugin = options.windows_build / "examples" / "plugins" / "orvane_gain.dll";
  must_succeed(*worker, open_request(1, plugin, BLOCK_SIZE));
  return worker;
}

const Target* find_target(const std::vector<Target*>& targets, std::string_view name) {
  for (const Target* target : targets) {
    if (target->name == name) return target;
  }
  return nullptr;
}

void print_case(const Case& c, const std::vector<Target*>& targets) {
  std::vector<double> echo = find_target(targets, "echo")->micros;
  const double floor = summarize(echo).median;
  for (const Target* target : targets) {
    std::vector<double> sample = target->micros;
    const Summary summary = summarize(sample);
    std::cout << std::setw(6) << c.frames << "  " << std::left << std::setw(12) << kind_name(c.kind)
              << std::setw(26) << target->name << std::right << std::setw(9)
              << fixed(summary.median, 1) << std::setw(9) << fixed(summary.p99, 1) << std::setw(8)
              << fixed(summary.median / floor, 3);
    if (target->is_worker) {
      std::vector<double> inside = target->process_micros;
      std::cout << "   process_seconds median " << fixed(summarize(inside).median, 2) << " us";
    }
    std::cout << "\n";
  }
}

std::size_t median_reply_bytes(const Target& worker) {
  std::vector<double> sizes = worker.reply_bytes;
  return static_cast<std::size_t>(summarize(sizes).median);
}

void clear(Target& target) {
  target.micros.clear();
  target.process_micros.clear();
  target.reply_bytes.clear();
}

// Workers stay up across cases (index i of `workers` is PROGRAMS[i] or null); echoes are started
// for each case with the reply size the worker gives in that case. Returns the worker's
// median over the echo's.
double run_case(const Options& options, const Selection& chosen, const Case& c,
                std::vector<Target>& workers) {
  const auto frames = encode_case(c);
  const std::size_t warm_up = std::max<std::size_t>(500, c.trips / 10);
  std::vector<Target> echoes;
  echoes.reserve(std::size(PROGRAMS));
  std::vector<Target*> order;
  for (std::size_t i = 0; i < std::size(PROGRAMS); ++i) {
    if (!workers[i].process) continue;
    clear(workers[i]);
    run_trips(workers[i], frames, warm_up, true);  // the reply sizes of the warm-up
  }
  // The first worker that runs sets the size; with none, a typical size of its reply.
  std::size_t reply_bytes = 120;
  for (const Target& worker : workers) {
    if (worker.process) {
      reply_bytes = median_reply_bytes(worker);
      break;
    }
  }
  for (std::size_t i = 0; i < std::size(PROGRAMS); ++i) {
    if (PROGRAMS[i].is_worker) {
      if (workers[i].process) order.push_back(&workers[i]);
      continue;
    }
    if (!wanted(options, chosen, i)) continue;
    echoes.push_back(
        make_target(PROGRAMS[i].name, false, start_target(options, PROGRAMS[i], reply_bytes)));
    run_trips(echoes.back(), frames, warm_up, false);
    order.push_back(&echoes.back());
  }
  for (Target* target : order) clear(*target);
  for (std::size_t done = 0; done < c.trips; done += BATCH) {
    for (Target* target : order) run_trips(*target, frames, std::min(BATCH, c.trips - done), true);
  }
  print_case(c, order);
  const Target* worker = find_target(order, "worker");
  if (worker == nullptr) return NAN;
  std::vector<double> worker_sample = worker->micros;
  std::vector<double> echo_sample = find_target(order, "echo")->micros;
  return summarize(worker_sample).median / summarize(echo_sample).median;
}

std::vector<Case> cases(double scale, const Selection& chosen) {
  std::vector<Case> all;
  const std::pair<std::size_t, std::size_t> sizes[] = {{64, 20000}, {256, 10000}, {1024, 5000}};
  for (const auto& [frames, trips] : sizes) {
    if (!listed(chosen.sizes, std::to_string(frames))) continue;
    for (Kind kind : {Kind::plain, Kind::parameters, Kind::midi}) {
      if (!listed(chosen.kinds, kind_key(kind))) continue;
      const auto scaled = static_cast<std::size_t>(std::ceil(scale * static_cast<double>(trips)));
      all.push_back({frames, kind, std::max<std::size_t>(scaled, 100)});
    }
  }
  return all;
}

int run(const Options& options) {
  const Selection chosen = selection(options);
  std::vector<Target> workers(std::size(PROGRAMS));
  for (std::size_t i = 0; i < std::size(PROGRAMS); ++i) {
    if (!PROGRAMS[i].is_worker) continue;
    if (!wanted(options, chosen, i)) continue;
    workers[i] = make_target(PROGRAMS[i].name, true, start_target(options, PROGRAMS[i], 0));
  }
  std::cout << "Round trip of one process request, stereo gain plug-in (orvane_gain.dll), "
               "block_size "
            << BLOCK_SIZE << "\n"
            << "frames  kind        target                       median      p99   ratio"
               "   (microseconds; ratio = median / echo median)\n";
  std::vector<double> ratios;
  const std::vector<Case> all = cases(options.scale, chosen);
  for (const Case& c : all) ratios.push_back(run_case(options, chosen, c, workers));
  for (Target& worker : workers) {
    if (worker.process) must_succeed(*worker.process, request(2, "close"));
  }
  std::cout << "worker/echo median ratio:";
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    std::cout << "  " << all[i].frames << " " << kind_key(all[i].kind) << " "
              << fixed(ratios[i], 3);
  }
  std::cout << "\n";
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  return orvane::bench::run(orvane::bench::parse_options(argc, argv));
}
