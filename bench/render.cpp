// Blocks per second of an offline render through the worker under Wine, with requests kept in
// flight, and the worker's CPU use at real-time pacing; each against floors launched the same
// way (bench/targets.hpp).
//
// Render: 60 s of stereo audio at 48 kHz through the gain plug-in in blocks of 64, 256 and 1024
// frames, with 1, 2 and 4 requests in flight. The render is cut into slices and the targets take
// turns slice by slice, so that drift of the machine hits all of them alike; the figure is the
// median slice.
//
// Pacing: a 256-frame block every 5.333 ms, each target in turn within the period, for a fixed
// time; the CPU time (utime + stime in /proc/PID/stat, all threads of the Windows process) that
// each target used over that time, as a share of one core.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "bench/support.hpp"
#include "bench/targets.hpp"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double SAMPLE_RATE = 48000;
constexpr std::size_t ROTATION = 16;  // distinct pre-encoded requests
constexpr std::size_t SLICES = 20;
constexpr std::size_t PACED_FRAMES = 256;

struct Settings {
  std::vector<std::string> targets, sizes, depths;
  double render_seconds = 60;  // of audio
  double paced_seconds = 20;   // of wall time
  bool render = true, paced = true;
};

Settings settings(const Options& options) {
  Settings chosen;
  for (std::size_t i = 0; i + 1 < options.rest.size(); i += 2) {
    const std::string& flag = options.rest[i];
    const std::string& value = options.rest[i + 1];
    if (flag == "--targets") {
      chosen.targets = split(value);
    } else if (flag == "--sizes") {
      chosen.sizes = split(value);
    } else if (flag == "--depths") {
      chosen.depths = split(value);
    } else if (flag == "--render-seconds") {
      chosen.render_seconds = std::stod(value);
    } else if (flag == "--paced-seconds") {
      chosen.paced_seconds = std::stod(value);
    } else if (flag == "--only") {
      chosen.render = value == "render";
      chosen.paced = value == "paced";
    } else {
      die("unknown option " + flag);
    }
  }
  if (options.rest.size() % 2 != 0) die("option without a value: " + options.rest.back());
  // The floors always run.
  if (!chosen.targets.empty()) chosen.targets.insert(chosen.targets.end(), {"echo", "echo+srw"});
  return chosen;
}

struct Target {
  Target(const Program* program, std::unique_ptr<client::Worker> process)
      : program(program), process(std::move(process)) {}
  // Forgets the figures of a warm-up.
  void clear() {
    slice_micros.clear();
    cpu = 0;
    blocks = 0;
  }

  const Program* program;
  std::unique_ptr<client::Worker> process;
  std::vector<double> slice_micros;  // per block, one figure per slice
  double cpu = 0;                    // of the target's process while rendering
  std::size_t blocks = 0;
};

using Frames = std::vector<std::vector<std::uint8_t>>;

Frames encode(std::size_t frames) {
  Frames encoded;
  for (std::size_t k = 0; k < ROTATION; ++k)
    encoded.push_back(process_frame(1000 + k, frames, {}, k));
  return encoded;
}

void check(Target& target, std::expected<client::Frame, std::string> reply) {
  const std::string name = target.program->name;
  if (!reply) die(name + ": " + reply.error() + "; " + target.process->error_output());
  if (member(reply->control, "ok") != json::Value(true)) {
    die(name + " failed: " + json::to_string(reply->control));
  }
}

void send(Target& target, const std::vector<std::uint8_t>& frame) {
  auto sent = target.process->send_raw(frame);
  if (!sent) die(std::string(target.program->name) + ": " + sent.error());
}

// utime + stime of every thread of the process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `count` blocks with up to `depth` requests in flight: the next request goes out as soon as a
// reply has come back.
void render(Target& target, const Frames& frames, std::size_t count, std::size_t depth) {
  std::size_t sent = 0;
  const double cpu = cpu_seconds(target.process->pid());
  const auto start = Clock::now();
  for (; sent < std::min(depth, count); ++sent) send(target, frames[sent % frames.size()]);
  for (std::size_t received = 0; received < count; ++received) {
    check(target, target.process->receive(std::chrono::seconds(20)));
    if (sent < count) send(target, frames[sent++ % frames.size()]);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  target.slice_micros.push_back(1e6 * seconds / static_cast<double>(count));
  target.cpu += cpu_seconds(target.process->pid()) - cpu;
  target.blocks += count;
}

// The control text of the worker's reply to a block of `frames`, for the echoes to match.
std::size_t reply_bytes(std::vector<Target>& targets, std::size_t frames) {
  for (Target& target : targets) {
    if (!target.program->is_worker) continue;
    const auto frame = process_frame(1, frames, {}, 0);
    return json::to_string(must_answer(*target.process, target.program->name, frame).control)
        .size();
  }
  return 120;
}

// Workers stay up across cases; echoes are started for each block length.
std::vector<Target> start_targets(const Options& options, const Settings& chosen,
                                  std::vector<Target>& workers, std::size_t frames) {
  const std::size_t bytes = reply_bytes(workers, frames);
  std::vector<Target> echoes;
  for (const Program& program : programs()) {
    if (program.is_worker || !wanted(options, chosen.targets, program)) continue;
    echoes.emplace_back(&program, start_program(options, program, bytes));
  }
  return echoes;
}

std::vector<Target*> in_order(std::vector<Target>& workers, std::vector<Target>& echoes) {
  std::vector<Target*> order;
  for (Target& target : workers) order.push_back(&target);
  for (Target& target : echoes) order.push_back(&target);
  return order;
}

const Target* find(const std::vector<Target*>& order, std::string_view name) {
  for (const Target* target : order) {
    if (target->program->name == name) return target;
  }
  return nullptr;
}

// From the median slice: a burst of other work on the machine spoils a slice, not the figure.
double blocks_per_second(const Target* target) {
  if (target == nullptr) return NAN;
  std::vector<double> slices = target->slice_micros;
  return 1e6 / summarize(slices).median;
}

void render_case(std::vector<Target*>& order, const Frames& frames, std::size_t block_frames,
                 std::size_t depth, std::size_t count) {
  const std::size_t slice = std::max<std::size_t>(1, count / SLICES);
  for (Target* target : order) render(*target, frames, slice, depth);  // warm-up
  for (Target* target : order) target->clear();
  for (std::size_t done = 0; done < count; done += slice) {
    for (Target* target : order) render(*target, frames, std::min(slice, count - done), depth);
  }
  const double echo = blocks_per_second(find(order, "echo"));
  const double shaped = blocks_per_second(find(order, "echo+srw"));
  for (const Target* target : order) {
    const double rate = blocks_per_second(target);
    std::cout << std::setw(6) << block_frames << std::setw(6) << depth << "  " << std::left
              << std::setw(16) << target->program->name << std::right << std::setw(10)
              << fixed(1e6 / rate, 1) << std::setw(10) << fixed(rate, 0) << std::setw(8)
              << fixed(rate / echo, 3) << std::setw(10) << fixed(rate / shaped, 3) << std::setw(9)
              << fixed(rate * static_cast<double>(block_frames) / SAMPLE_RATE, 1) << std::setw(9)
              << fixed(1e6 * target->cpu / static_cast<double>(target->blocks), 1) << "\n";
  }
}

void run_render(const Options& options, const Settings& chosen, std::vector<Target>& workers) {
  std::cout << "Offline render of " << fixed(chosen.render_seconds * options.scale, 1)
            << " s of stereo audio, requests in flight = depth\n"
            << "frames depth  target          us/block  blocks/s   /echo /echo+srw realtime"
               "  cpu us   (realtime: audio seconds per second; cpu: CPU time per block)\n";
  for (std::size_t frames : {64, 256, 1024}) {
    if (!listed(chosen.sizes, std::to_string(frames))) continue;
    std::vector<Target> echoes = start_targets(options, chosen, workers, frames);
    std::vector<Target*> order = in_order(workers, echoes);
    const Frames encoded = encode(frames);
    const auto count = static_cast<std::size_t>(std::ceil(
        chosen.render_seconds * options.scale * SAMPLE_RATE / static_cast<double>(frames)));
    for (std::size_t depth : {1, 2, 4}) {
      if (!listed(chosen.depths, std::to_string(depth))) continue;
      render_case(order, encoded, frames, depth, count);
    }
  }
}

void sleep_until(Clock::time_point when) {
  const auto left = when - Clock::now();
  if (left <= Clock::duration::zero()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  ::nanosleep(&pause, nullptr);
}

struct Paced {
  std::vector<double> micros;
  double cpu_start = 0;
};

// One block per period to every target, the first target of each period taking turns.
void pace(std::vector<Target*>& order, std::vector<Paced>& paced, const Frames& frames,
          std::size_t periods, bool record) {
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(PACED_FRAMES) / SAMPLE_RATE));
  Clock::time_point next = Clock::now();
  for (std::size_t p = 0; p < periods; ++p) {
    for (std::size_t t = 0; t < order.size(); ++t) {
      const std::size_t i = (p + t) % order.size();
      const auto start = Clock::now();
      must_answer(*order[i]->process, order[i]->program->name, frames[p % frames.size()]);
      if (record) {
        paced[i].micros.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }
    next += period;
    sleep_until(next);
  }
}

void run_paced(const Options& options, const Settings& chosen, std::vector<Target>& workers) {
  std::vector<Target> echoes = start_targets(options, chosen, workers, PACED_FRAMES);
  std::vector<Target*> order = in_order(workers, echoes);
  const Frames frames = encode(PACED_FRAMES);
  const double period = static_cast<double>(PACED_FRAMES) / SAMPLE_RATE;
  const auto periods = static_cast<std::size_t>(
      std::ceil(std::max(2.0, chosen.paced_seconds * options.scale) / period));
  std::vector<Paced> paced(order.size());
  pace(order, paced, frames, static_cast<std::size_t>(1.0 / period), false);  // a second to settle
  const auto start = Clock::now();
  for (std::size_t i = 0; i < order.size(); ++i) {
    paced[i].cpu_start = cpu_seconds(order[i]->process->pid());
  }
  pace(order, paced, frames, periods, true);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "Real-time pacing: a block of " << PACED_FRAMES << " frames every "
            << fixed(1e3 * period, 3) << " ms to each target, " << fixed(wall, 1) << " s\n"
            << "target             cpu %   median      p99   (cpu: utime + stime of the Windows "
               "process, % of one core; round trip in microseconds)\n";
  for (std::size_t i = 0; i < order.size(); ++i) {
    const double cpu = cpu_seconds(order[i]->process->pid()) - paced[i].cpu_start;
    const Summary summary = summarize(paced[i].micros);
    std::cout << std::left << std::setw(16) << order[i]->program->name << std::right << std::setw(8)
              << fixed(100 * cpu / wall, 2) << std::setw(9) << fixed(summary.median, 1)
              << std::setw(9) << fixed(summary.p99, 1) << "\n";
  }
}

int run(const Options& options) {
  const Settings chosen = settings(options);
  std::vector<Target> workers;
  for (const Program& program : programs()) {
    if (program.is_worker && wanted(options, chosen.targets, program)) {
      workers.emplace_back(&program, start_program(options, program, 0));
    }
  }
  if (chosen.render) run_render(options, chosen, workers);
  if (chosen.paced) run_paced(options, chosen, workers);
  for (Target& worker : workers) must_succeed(*worker.process, request(2, "close"));
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  return orvane::bench::run(orvane::bench::parse_options(argc, argv));
}
