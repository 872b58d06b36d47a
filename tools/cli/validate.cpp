// validate: the battery of validate.hpp run against one plug-in, in parallel, with a readable
// table or JSON as the result.
#include "validate.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "commands.hpp"
#include "interrupt.hpp"

namespace orvane::cli {

namespace {

using validate::Check;
using validate::Context;
using validate::Settings;
using validate::Status;
using validate::Verdict;

struct ValidateOptions {
  OpenOptions open;
  int strictness = 5;
  unsigned jobs = 0;  // 0: one per core
  std::uint64_t seed = 1;
  bool json_output = false;
};

struct Outcome {
  std::string name;
  Verdict verdict;
  double seconds = 0;
};

Outcome timed(const std::string& name, const std::function<Verdict()>& run) {
  const auto start = std::chrono::steady_clock::now();
  Verdict verdict = run();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {name, std::move(verdict), took.count()};
}

// Each check on the next free thread; workers are separate processes, so they do not meet.
std::vector<Outcome> run_all(const std::vector<Check>& checks, const Context& context,
                             unsigned jobs) {
  std::vector<Outcome> outcomes(checks.size());
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    for (std::size_t i; (i = next++) < checks.size();) {
      outcomes[i] = timed(checks[i].name, [&] { return checks[i].run(context); });
    }
  };
  std::vector<std::jthread> threads;
  for (unsigned t = 1; t < std::min<std::size_t>(jobs, checks.size()); ++t) {
    threads.emplace_back(work);
  }
  work();
  return outcomes;
}

const char* status_name(Status status) {
  switch (status) {
    case Status::passed:
      return "passed";
    case Status::failed:
      return "failed";
    case Status::skipped:
      return "skipped";
  }
  return "?";
}

// Failures stand out in the table.
std::string status_text(Status status) {
  return status == Status::failed ? "FAILED" : status_name(status);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The worker's standard error for a person: the start (where Wine says what happened) and the
// end (where the worker's own line is).
std::string excerpt(const std::string& text) {
  constexpr std::size_t HEAD = 8, TAIL = 3;
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  std::string shown;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == HEAD && lines.size() > HEAD + TAIL + 1) {
      shown += fmt::format("    … {} lines …\n", lines.size() - HEAD - TAIL);
      i = lines.size() - TAIL;
    }
    shown += fmt::format("    {}\n", lines[i]);
  }
  return shown;
}

void print_report(const Settings& settings, const std::vector<Outcome>& outcomes) {
  fmt::print("validating {} at strictness {}\n\n", settings.plugin, settings.strictness);
  std::vector<std::vector<std::string>> rows{{"test", "result", "time", "note"}};
  for (const Outcome& o : outcomes) {
    rows.push_back({o.name, status_text(o.verdict.status), fmt::format("{:.2f} s", o.seconds),
                    first_line(o.verdict.note)});
  }
  print_table(rows);
  for (const Outcome& o : outcomes) {
    if (!o.verdict.error || o.verdict.error->error_output.empty()) continue;
    fmt::print("\n{}: the worker's standard error\n{}", o.name,
               excerpt(o.verdict.error->error_output));
  }
}

json::Value error_json(const host::Error& error) {
  json::Object object{{"kind", host::kind_name(error.kind)},
                      {"op", error.op},
                      {"message", error.message},
                      {"text", error.text()},
                      {"exit_code", nullptr},
                      {"signal", nullptr},
                      {"worker_stderr", error.error_output}};
  if (error.exit && error.exit->code) object["exit_code"] = std::int64_t{*error.exit->code};
  if (error.exit && error.exit->signal) object["signal"] = std::int64_t{*error.exit->signal};
  return object;
}

void print_json(const Settings& settings, const std::vector<Outcome>& outcomes, bool all_passed) {
  json::Array tests;
  for (const Outcome& o : outcomes) {
    json::Object test{{"name", o.name},
                      {"status", status_name(o.verdict.status)},
                      {"seconds", o.seconds},
                      {"note", o.verdict.note}};
    if (o.verdict.error) test["error"] = error_json(*o.verdict.error);
    tests.emplace_back(std::move(test));
  }
  json::Object report{{"plugin", settings.plugin},
                      {"strictness", std::int64_t{settings.strictness}},
                      {"seed", settings.seed},
                      {"passed", all_passed},
                      {"tests", std::move(tests)}};
  fmt::print("{}\n", json::to_string(report));
}

int run_validate(const ValidateOptions& o) {
  // Ends at once on Ctrl+C or SIGTERM, with the X server it started; the workers end with
  // their standard input.
  handle_interrupts(OnInterrupt::exit_now);
  Settings settings{o.open.plugin, o.strictness, o.seed, o.open.worker};
  if (auto options = host_options(settings.worker); !options) return report(options.error());
  std::optional<host::Description> description;
  std::vector<Outcome> outcomes{
      timed("describe", [&] { return validate::describe(settings, description); })};
  if (description) {
    const unsigned jobs = o.jobs > 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    auto rest = run_all(validate::battery(settings), {settings, *description}, jobs);
    outcomes.insert(outcomes.end(), rest.begin(), rest.end());
  }
  const bool all_passed = std::ranges::none_of(
      outcomes, [](const Outcome& x) { return x.verdict.status == Status::failed; });
  if (o.json_output) {
    print_json(settings, outcomes, all_passed);
  } else {
    print_report(settings, outcomes);
    fmt::print("\n{}\n", all_passed ? "all tests passed" : "some tests FAILED");
  }
  return all_passed ? host::EXIT_OK : host::EXIT_FAILED;
}

}  // namespace

Command add_validate_command(CLI::App& program) {
  auto o = std::make_shared<ValidateOptions>();
  CLI::App* command = program.add_subcommand(
      "validate",
      "Run a battery of tests against the plug-in, each in workers of its own; exit code 0 only "
      "when all pass");
  add_open_options(*command, o->open, false);
  command
      ->add_option("--strictness", o->strictness,
                   "1 to 10: more sample rates, block sizes, blocks and repetitions")
      ->check(CLI::Range(1, 10))
      ->capture_default_str();
  command->add_option("--jobs", o->jobs, "Tests run at once (default: one per core)")
      ->check(CLI::Range(1u, 256u));
  command->add_option("--seed", o->seed, "Seed of the noise and the random parameter values")
      ->capture_default_str();
  command->add_flag("--json", o->json_output, "Print the results as one JSON object");
  return {command, [o] { return run_validate(*o); }};
}

}  // namespace orvane::cli
