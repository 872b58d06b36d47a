// Exit codes under load: many short worker runs, several at a time, while other threads keep
// every CPU busy; every run must end as the protocol says. A run opens a plug-in, processes a
// few blocks with a parameter update and MIDI, and then ends in one of the ways below.
//
//   orvane_bench_exits [--runs N] [--jobs J] [--load THREADS] [--scale X]
//
// Prints, per kind of run, how many ended as expected and every other ending seen (by signal,
// wrong code, wrong standard error, missing reply), with the standard error of the first few.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "bench/support.hpp"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Ending { close, end_of_input, error, crash };

struct Kind {
  std::string name;
  fs::path plugin;
  Environment environment;
  Ending ending;
  std::string printed = {};  // what the plug-in itself prints (to standard error)
};

std::vector<Kind> kinds(const Options& options) {
  const fs::path examples = options.windows_build / "examples" / "plugins";
  const fs::path tests = options.windows_build / "tests" / "plugins";
  return {
      {"gain, close", examples / "orvane_gain.dll", {}, Ending::close},
      {"sine, close", examples / "orvane_sine.dll", {}, Ending::close},
      {"test plug-in, close", tests / "test_plugin.dll", {}, Ending::close},
      {"ucrt plug-in, close",
       tests / "test_plugin_ucrt.dll",
       {},
       Ending::close,
       "plugin-ucrt-puts\nplugin-ucrt-write\n"},
      {"gain, end of input", examples / "orvane_gain.dll", {}, Ending::end_of_input},
      {"test plug-in, failed request", tests / "test_plugin.dll", {}, Ending::error},
      {"test plug-in, crash in processReplacing",
       tests / "test_plugin.dll",
       {{"ORVANE_TEST_PLUGIN", "crash=access@process"}},
       Ending::crash},
  };
}

constexpr std::uint64_t FRAMES = 256;
constexpr int BLOCKS = 8;
const std::string FAILED_REQUEST = "Only process requests accept audio payloads";
const std::string CRASH = "VST2 plug-in crashed with exception 0xC0000005 in processReplacing";

// How the worker ended, for a failure report.
std::string ending_of(client::Worker& worker) {
  worker.close_input();
  auto code = worker.wait(60s);
  return (code ? "exit code " + std::to_string(*code) : code.error()) +
         "; stderr: " + worker.error_output() + "; pid " + std::to_string(worker.pid());
}

bool succeeded(const std::expected<client::Frame, std::string>& reply) {
  return reply && member(reply->control, "ok") == json::Value(true);
}

std::string reply_text(const std::expected<client::Frame, std::string>& reply) {
  return reply ? json::to_string(reply->control) : reply.error();
}

// One run; empty when it ended as expected, else what went wrong.
std::string run_once(const Options& options, const Kind& kind) {
  client::LaunchOptions launch{{options.wine_run.string()},
                               (options.windows_build / "orvane-vst2-worker.exe").string(),
                               kind.environment};
  auto started = client::Worker::start(launch);
  if (!started) return "start: " + started.error();
  client::Worker& worker = *started;
  auto opened = worker.request(open_request(1, kind.plugin, FRAMES), {}, 60s);
  if (!succeeded(opened)) return "open: " + reply_text(opened) + "; " + ending_of(worker);
  const auto inputs = member(member(opened->control, "result"), "inputs").if_unsigned();
  const std::vector<std::uint8_t> audio(FRAMES * (inputs ? *inputs : 0) * sizeof(float), 0);
  std::uint64_t id = 2;
  for (int block = 0; block < BLOCKS; ++block) {
    json::Object members{{"frames", FRAMES}};
    members.emplace("parameters", json::Array{json::Array{std::uint64_t{0}, 0.25 * (block % 4)}});
    members.emplace("midi", json::Array{json::Array{std::uint64_t{0}, std::uint64_t{144},
                                                    std::uint64_t{60}, std::uint64_t{100}}});
    if (kind.plugin.filename() == "test_plugin_ucrt.dll") members.erase("parameters");
    auto processed = worker.request(request(id++, "process", std::move(members)), audio, 60s);
    if (kind.ending == Ending::crash) {
      if (!processed || member(processed->control, "error") != json::Value(CRASH)) {
        return "crash reply: " + reply_text(processed) + "; " + ending_of(worker);
      }
      break;
    }
    if (!succeeded(processed))
      return "process: " + reply_text(processed) + "; " + ending_of(worker);
  }
  std::string expected_errors = kind.printed;
  int expected_code = 0;
  if (kind.ending == Ending::close) {
    auto closed = worker.request(request(id++, "close"), {}, 60s);
    if (!succeeded(closed)) return "close: " + reply_text(closed) + "; " + ending_of(worker);
  } else if (kind.ending == Ending::error) {
    const std::uint8_t byte = 0;
    auto failed = worker.request(request(id++, "parameters"), std::span(&byte, 1), 60s);
    if (!failed || member(failed->control, "error") != json::Value(FAILED_REQUEST)) {
      return "error reply: " + reply_text(failed) + "; " + ending_of(worker);
    }
    expected_errors += "Orvane VST2 worker: " + FAILED_REQUEST + "\n";
    expected_code = 1;
  } else if (kind.ending == Ending::crash) {
    expected_errors += "Orvane VST2 worker: " + CRASH + "\n";
    expected_code = 1;
  }
  worker.close_input();
  auto code = worker.wait(60s);
  const std::string pid = "; pid " + std::to_string(worker.pid());
  if (!code) return code.error() + "; stderr: " + worker.error_output() + pid;
  if (*code != expected_code) {
    return "exit code " + std::to_string(*code) + "; stderr: " + worker.error_output() + pid;
  }
  std::string errors = worker.error_output();
  std::erase(errors, '\r');  // the C runtime's text mode
  if (errors != expected_errors) return "stderr: " + errors;
  return {};
}

// Keeps `count` threads spinning until `stop`.
std::vector<std::jthread> load(std::size_t count, std::atomic<bool>& stop) {
  std::vector<std::jthread> spinners;
  for (std::size_t i = 0; i < count; ++i) {
    spinners.emplace_back([&stop] {
      volatile std::uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  return spinners;
}

struct Tally {
  std::mutex mutex;
  std::map<std::string, std::size_t> expected;                         // per kind
  std::map<std::string, std::map<std::string, std::size_t>> failures;  // kind → first line
  std::vector<std::string> examples;
};

// A failure's kind of ending, without the run's particulars.
std::string first_line(const std::string& failure) {
  std::string line = failure.substr(0, failure.find('\n'));
  return line.substr(0, 160);
}

int run(const Options& options) {
  std::size_t runs = 2000, jobs = 8, spinners = std::thread::hardware_concurrency();
  for (std::size_t i = 0; i + 1 < options.rest.size(); i += 2) {
    const std::string& key = options.rest[i];
    const std::size_t value = std::strtoull(options.rest[i + 1].c_str(), nullptr, 10);
    if (key == "--runs") runs = value;
    if (key == "--jobs") jobs = value;
    if (key == "--load") spinners = value;
  }
  runs =
      std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(runs) * options.scale));
  const std::vector<Kind> all = kinds(options);
  std::cout << runs << " runs, " << jobs << " at a time, " << spinners
            << " spinning threads beside them\n";

  std::atomic<bool> stop{false};
  auto spinning = load(spinners, stop);
  std::atomic<std::size_t> next{0};
  Tally tally;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (std::size_t j = 0; j < jobs; ++j) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < runs;) {
          const Kind& kind = all[i % all.size()];
          const std::string failure = run_once(options, kind);
          std::lock_guard lock(tally.mutex);
          if (failure.empty()) {
            ++tally.expected[kind.name];
          } else {
            ++tally.failures[kind.name][first_line(failure)];
            if (tally.examples.size() < 5) tally.examples.push_back(kind.name + ": " + failure);
          }
        }
      });
    }
  }
  stop = true;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::size_t failed = 0;
  for (const Kind& kind : all) {
    std::cout << std::left << std::setw(44) << kind.name << std::right << std::setw(6)
              << tally.expected[kind.name] << " as expected\n";
    for (const auto& [what, count] : tally.failures[kind.name]) {
      std::cout << "    " << count << " x " << what << "\n";
      failed += count;
    }
  }
  std::cout << runs - failed << " of " << runs << " runs ended as the protocol says, " << failed
            << " did not; " << fixed(seconds, 1) << " s\n";
  for (const std::string& example : tally.examples) std::cout << "example: " << example << "\n";
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  return orvane::bench::run(orvane::bench::parse_options(argc, argv));
}
