// Round trip of one "process" block through the worker under Wine, one request at a time,
// against two floors launched the same way that read the same request frames and write replies
// of the same size through the worker's own reader, writer and standard handles: the bare echo
// (one thread) and the echo shaped like the worker (reader thread, channel on an SRW lock and
// condition variable, reply from the main thread).
//
// For each block size (64, 256, 1024 frames) and request kind (plain, one parameter update per
// block, 16 MIDI events) every target gets a warm-up, then the targets take turns in batches so
// that drift of the machine hits all of them alike. Prints median and p99 in microseconds and
// the ratio of each median to each floor's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>

#include "bench/support.hpp"
#include "bench/targets.hpp"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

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

json::Object process_members(const Case& c, std::size_t k) {
  json::Object members;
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
  return members;
}

std::vector<std::vector<std::uint8_t>> encode_case(const Case& c) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t k = 0; k < ROTATION; ++k) {
    frames.push_back(process_frame(1000 + k, c.frames, process_members(c, k), k));
  }
  return frames;
}

// One request and its reply; records the time and, from the reply, its sizes.
void trip(Target& target, const std::vector<std::uint8_t>& frame, bool record) {
  const auto start = Clock::now();
  const client::Frame reply = must_answer(*target.process, target.name, frame);
  const auto end = Clock::now();
  if (!record) return;
  target.micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  if (!target.is_worker) return;
  const json::Value& result = member(reply.control, "result");
  target.process_micros.push_back(1e6 * member(result, "process_seconds").number().value_or(0));
  target.reply_bytes.push_back(static_cast<double>(json::to_string(reply.control).size()));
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

// Filters from the command line: --targets NAME,... (the floors always run),
// --sizes 64,256,... and --kinds plain,param,midi. Empty lists keep everything.
struct Selection {
  std::vector<std::string> targets, sizes, kinds;
};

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

const Target* find_target(const std::vector<Target*>& targets, std::string_view name) {
  for (const Target* target : targets) {
    if (target->name == name) return target;
  }
  return nullptr;
}

double median_of(const Target* target) {
  if (target == nullptr) return NAN;
  std::vector<double> sample = target->micros;
  return summarize(sample).median;
}

// Each target's median against the one-thread echo's and the worker-shaped echo's.
void print_case(const Case& c, const std::vector<Target*>& targets) {
  const double echo = median_of(find_target(targets, "echo"));
  const double shaped = median_of(find_target(targets, "echo+srw"));
  for (const Target* target : targets) {
    std::vector<double> sample = target->micros;
    const Summary summary = summarize(sample);
    std::cout << std::setw(6) << c.frames << "  " << std::left << std::setw(12) << kind_name(c.kind)
              << std::setw(16) << target->name << std::right << std::setw(9)
              << fixed(summary.median, 1) << std::setw(9) << fixed(summary.p99, 1) << std::setw(8)
              << fixed(summary.median / echo, 3) << std::setw(10)
              << fixed(summary.median / shaped, 3);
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

struct Ratios {
  double to_echo, to_shaped;
};

// Workers stay up across cases (index i of `workers` is programs()[i] or empty); echoes are
// started for each case with the reply size the worker gives in that case.
Ratios run_case(const Options& options, const Selection& chosen, const Case& c,
                std::vector<Target>& workers) {
  const auto frames = encode_case(c);
  const std::size_t warm_up = std::max<std::size_t>(500, c.trips / 10);
  std::vector<Target> echoes;
  echoes.reserve(programs().size());
  std::vector<Target*> order;
  for (Target& worker : workers) {
    if (!worker.process) continue;
    clear(worker);
    run_trips(worker, frames, warm_up, true);  // the reply sizes of the warm-up
  }
  // The first worker that runs sets the size; with none, a typical size of its reply.
  std::size_t reply_bytes = 120;
  for (const Target& worker : workers) {
    if (worker.process) {
      reply_bytes = median_reply_bytes(worker);
      break;
    }
  }
  for (std::size_t i = 0; i < programs().size(); ++i) {
    const Program& program = programs()[i];
    if (program.is_worker) {
      if (workers[i].process) order.push_back(&workers[i]);
      continue;
    }
    if (!wanted(options, chosen.targets, program)) continue;
    echoes.push_back(
        make_target(program.name, false, start_program(options, program, reply_bytes)));
    run_trips(echoes.back(), frames, warm_up, false);
    order.push_back(&echoes.back());
  }
  for (Target* target : order) clear(*target);
  for (std::size_t done = 0; done < c.trips; done += BATCH) {
    for (Target* target : order) run_trips(*target, frames, std::min(BATCH, c.trips - done), true);
  }
  print_case(c, order);
  const double worker = median_of(find_target(order, "worker"));
  return {worker / median_of(find_target(order, "echo")),
          worker / median_of(find_target(order, "echo+srw"))};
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
  Selection chosen = selection(options);
  // The two floors always run.
  if (!chosen.targets.empty()) chosen.targets.insert(chosen.targets.end(), {"echo", "echo+srw"});
  std::vector<Target> workers(programs().size());
  for (std::size_t i = 0; i < programs().size(); ++i) {
    const Program& program = programs()[i];
    if (!program.is_worker || !wanted(options, chosen.targets, program)) continue;
    workers[i] = make_target(program.name, true, start_program(options, program, 0));
  }
  std::cout << "Round trip of one process request, stereo gain plug-in (orvane_gain.dll), "
               "block_size "
            << BLOCK_SIZE << "\n"
            << "frames  kind        target             median      p99   /echo /echo+srw"
               "   (microseconds; ratios of the medians)\n";
  std::vector<Ratios> ratios;
  const std::vector<Case> all = cases(options.scale, chosen);
  for (const Case& c : all) ratios.push_back(run_case(options, chosen, c, workers));
  for (Target& worker : workers) {
    if (worker.process) must_succeed(*worker.process, request(2, "close"));
  }
  std::cout << "worker median / echo, / echo+srw:";
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    std::cout << "  " << all[i].frames << " " << kind_key(all[i].kind) << " "
              << fixed(ratios[i].to_echo, 3) << ", " << fixed(ratios[i].to_shaped, 3);
  }
  std::cout << "\n";
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  return orvane::bench::run(orvane::bench::parse_options(argc, argv));
}
