// validate: the battery of validate.hpp run against one plug-in, in parallel, with a readable
// table or JSON as the result.
#include "validate.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "commands.hpp"
#include "interrupt.hpp"
#include "render/files.hpp"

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
  std::vector<std::string> json_file;  // --json FILE; empty with --json alone
  std::optional<std::string> junit_file;
  std::vector<std::string> tests, skips;
};

using validate::Outcome;

Outcome timed(const std::string& name, const std::function<Verdict()>& run) {
  const auto start = std::chrono::steady_clock::now();
  Verdict verdict = run();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {name, std::move(verdict), took.count()};
}

// Each task on the next free thread; workers are separate processes, so they do not meet.
void run_parallel(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    for (std::size_t i; (i = next++) < count;) task(i);
  };
  std::vector<std::jthread> threads;
  for (unsigned t = 1; t < std::min<std::size_t>(jobs, count); ++t) threads.emplace_back(work);
  work();
}

}  // namespace

const char* validate::status_name(Status status) {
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

namespace {

using validate::status_name;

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

json::Value report_json(const Settings& settings, const std::vector<Outcome>& outcomes,
                        bool all_passed) {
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
  return report;
}

bool all_passed(const std::vector<Outcome>& outcomes) {
  return std::ranges::none_of(outcomes,
                              [](const Outcome& x) { return x.verdict.status == Status::failed; });
}

// The DLLs to validate: the one named, or every DLL of the folder named, in name order.
std::vector<std::string> plugins_of(const std::string& path) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(path)) return {path};
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(path)) {
    std::string extension = entry.path().extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".dll" && !fs::is_directory(entry.path())) found.push_back(entry.path().string());
  }
  std::ranges::sort(found);
  return found;
}

// "open" names every "open … Hz, … frames" test; a full name names its test.
bool names(const std::string& pattern, const std::string& test) {
  return test == pattern || (test.starts_with(pattern) && test[pattern.size()] == ' ');
}

bool chosen(const ValidateOptions& o, const std::string& test) {
  auto named = [&](const std::string& p) { return names(p, test); };
  return (o.tests.empty() || std::ranges::any_of(o.tests, named)) &&
         std::ranges::none_of(o.skips, named);
}

int run_validate(const ValidateOptions& o) {
  // Ends at once on Ctrl+C or SIGTERM, with the X server an editor test started; the workers
  // end with their standard input.
  handle_interrupts(OnInterrupt::exit_now);
  const std::vector<std::string> plugins = plugins_of(o.open.plugin);
  if (plugins.empty()) return report_failure("validate", o.open.plugin + ": no DLL in this folder");
  std::vector<validate::PluginReport> reports;
  for (const std::string& plugin : plugins)
    reports.push_back({Settings{plugin, o.strictness, o.seed, o.open.worker}, {}, {}});
  if (auto options = host_options(o.open.worker); !options) return report(options.error());
  {
    std::vector<std::string> known{"describe"};
    for (const Check& check : validate::battery(reports.front().settings)) known.push_back(check.name);
    for (const auto* list : {&o.tests, &o.skips}) {
      for (const std::string& pattern : *list) {
        if (std::ranges::none_of(known, [&](const std::string& t) { return names(pattern, t); })) {
          std::string all;
          for (const std::string& t : known) all += (all.empty() ? "" : ", ") + t;
          fmt::print(stderr, "orvane-vst2 validate: no test is named \"{}\"; the tests: {}\n",
                     pattern, all);
          return host::EXIT_USAGE;
        }
      }
    }
  }
  const unsigned jobs = o.jobs > 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::optional<host::Description>> descriptions(reports.size());
  run_parallel(reports.size(), jobs, [&](std::size_t i) {
    reports[i].outcomes.push_back(timed("describe", [&] {
      return validate::describe(reports[i].settings, descriptions[i]);
    }));
  });
  struct Task {
    std::size_t plugin;
    Check check;
  };
  std::vector<Task> tasks;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (!descriptions[i]) continue;
    for (Check& check : validate::battery(reports[i].settings)) {
      if (chosen(o, check.name)) tasks.push_back({i, std::move(check)});
    }
  }
  std::vector<Outcome> outcomes(tasks.size());
  run_parallel(tasks.size(), jobs, [&](std::size_t t) {
    const std::size_t i = tasks[t].plugin;
    const validate::Context context{reports[i].settings, *descriptions[i]};
    outcomes[t] = timed(tasks[t].check.name, [&] { return tasks[t].check.run(context); });
  });
  for (std::size_t t = 0; t < tasks.size(); ++t)
    reports[tasks[t].plugin].outcomes.push_back(std::move(outcomes[t]));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  bool passed = true;
  json::Array plugin_reports;
  for (validate::PluginReport& r : reports) {
    r.seconds = 0;
    for (const Outcome& x : r.outcomes) r.seconds += x.seconds;
    passed = passed && all_passed(r.outcomes);
    plugin_reports.push_back(report_json(r.settings, r.outcomes, all_passed(r.outcomes)));
  }
  // One plug-in: its report as it always was; a folder: every plug-in's in a list.
  const json::Value whole =
      reports.size() == 1 && !std::filesystem::is_directory(o.open.plugin)
          ? plugin_reports.front()
          : json::Value(json::Object{{"passed", passed},
                                     {"plugins", std::move(plugin_reports)},
                                     {"seconds", took.count()}});
  if (!o.json_file.empty()) {
    if (auto written = write_json(o.json_file.front(), whole); !written)
      return report_failure("validate", written.error());
  }
  if (o.junit_file) {
    if (auto written = render::write_document(*o.junit_file, validate::junit_xml(reports)); !written)
      return report_failure("validate", written.error());
  }
  if (o.json_output && o.json_file.empty()) {
    fmt::print("{}\n", json::to_string(whole));
  } else {
    for (std::size_t i = 0; i < reports.size(); ++i) {
      if (i > 0) fmt::print("\n");
      print_report(reports[i].settings, reports[i].outcomes);
    }
    fmt::print("\n");
    validate::print_summary(reports, took.count());
    fmt::print("\n{}\n", passed ? "all tests passed" : "some tests FAILED");
  }
  return passed ? host::EXIT_OK : host::EXIT_FAILED;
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
  CLI::Option* json = command
      ->add_option("--json", o->json_file,
                   "Write the results as one JSON object to FILE; alone, print it instead of "
                   "the table")
      ->expected(0, 1)
      ->type_name("[FILE]")
      ->check(CLI::Validator(
          [](std::string& file) {
            // "--json PLUGIN.dll" would take the plug-in for the report's file.
            std::string lower = file;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return lower.ends_with(".dll") ? file + " is a plug-in, not a report file: put --json "
                                                    "after the plug-in, or write --json=FILE"
                                           : std::string();
          },
          "FILE"));
  command->add_option("--junit", o->junit_file, "Write the results as a JUnit XML report to FILE");
  command->add_option("--test", o->tests,
                      "Run only this test (repeatable; \"open\" names every open test)");
  command->add_option("--skip", o->skips, "Leave this test out (repeatable)");
  return {command, [o, json] {
            o->json_output = json->count() > 0;
          // --json alone leaves an empty text behind.
          std::erase(o->json_file, std::string());
            return run_validate(*o);
          }};
}

}  // namespace orvane::cli
