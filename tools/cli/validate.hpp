// The validator's battery: tests that each run the plug-in in workers of their own, so that a
// crash or a hang fails that test alone and the worker's own account of it is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"

namespace orvane::cli::validate {

enum class Status { passed, failed, skipped };

struct Verdict {
  Status status = Status::passed;
  // What was seen (passed), why it was not run (skipped), what went wrong (failed).
  std::string note;
  // The worker's failure behind a failed test: its text, exit and standard error.
  std::optional<host::Error> error;
};

Verdict passed(std::string note = {});
Verdict skipped(std::string note);
Verdict failed(std::string note);
Verdict failed(host::Error error);

struct Settings {
  std::string plugin;
  int strictness = 5;  // 1 … 10: more rates, block sizes, blocks and repetitions
  std::uint64_t seed = 1;
  WorkerOptions worker;
};

// Everything a test needs: the settings and the plug-in as a first open described it.
struct Context {
  const Settings& settings;
  const host::Description& description;
};

struct Check {
  std::string name;
  std::function<Verdict(const Context&)> run;
};

// What a test does with an open plug-in: a note for the report, or why it failed.
using Note = std::expected<std::string, Verdict>;
using Body = std::function<Note(host::Plugin&)>;

// Opens the plug-in in a fresh worker, runs `body` and closes it; a close that fails (or a worker
// that does not exit cleanly) fails the test.
Verdict with_plugin(const Context& c, double rate, std::uint32_t block_size, const Body& body,
                    const Environment& extra = {});

// The tests that measure what the plug-in does: MIDI timing, latency, determinism, denormals,
// tail, rates and block sizes, damaged states and CPU per block.
std::vector<Check> measuring_checks();

struct Outcome {
  std::string name;
  Verdict verdict;
  double seconds = 0;
};

const char* status_name(Status status);

// One plug-in's results.
struct PluginReport {
  Settings settings;
  std::vector<Outcome> outcomes;
  double seconds = 0;  // its tests' time, added up
};

// A JUnit XML report: a test suite per plug-in, a test case per test.
std::string junit_xml(const std::vector<PluginReport>& reports);
// The table at the end: per plug-in the tests passed, failed and skipped and the failed ones.
void print_summary(const std::vector<PluginReport>& reports, double seconds);

// The rates and block sizes the open tests try at a strictness.
std::vector<double> open_rates(int strictness);
std::vector<std::uint32_t> open_block_sizes(int strictness);

// The first test, alone: open at 48 kHz with 512-frame blocks and describe the plug-in.
Verdict describe(const Settings& settings, std::optional<host::Description>& description);

// Every other test; each runs with the description `describe` found.
std::vector<Check> battery(const Settings& settings);

}  // namespace orvane::cli::validate
