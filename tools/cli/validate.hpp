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

// The rates and block sizes the open tests try at a strictness.
std::vector<double> open_rates(int strictness);
std::vector<std::uint32_t> open_block_sizes(int strictness);

// The first test, alone: open at 48 kHz with 512-frame blocks and describe the plug-in.
Verdict describe(const Settings& settings, std::optional<host::Description>& description);

// Every other test; each runs with the description `describe` found.
std::vector<Check> battery(const Settings& settings);

}  // namespace orvane::cli::validate
