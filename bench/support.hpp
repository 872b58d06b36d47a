// Pieces shared by the benchmark programs: where the Windows build and the Wine launcher are,
// starting a worker or an echo under Wine, summary statistics, and reading a process's memory
// figures.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/testing/raw_worker.hpp"
#include "core/json.hpp"

namespace orvane::bench {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct Options {
  std::filesystem::path windows_build;  // --windows-build DIR
  std::filesystem::path wine_run;       // --wine-run PATH
  double scale = 1.0;                   // --scale X: multiplies every repeat count
  std::vector<std::string> rest;        // everything else, in order
};

// Reads the common options; prints usage and exits on a malformed one.
Options parse_options(int argc, char** argv);

// Prints the message to standard error and exits with code 1.
[[noreturn]] void die(std::string_view message);

// Starts `exe` under Wine with the extra environment; exits on failure.
client::Worker start(const Options& options, const std::filesystem::path& exe,
                     const Environment& environment = {});

// {"id": id, "op": op, "version": 1} plus the given members.
json::Value request(std::uint64_t id, const char* op, json::Object members = {});

// The member of an object, or null when the value is no object or lacks it.
const json::Value& member(const json::Value& value, std::string_view key);

// A request that must succeed: its "result", or exit with the reply's text.
json::Value must_succeed(client::Worker& worker, const json::Value& control,
                         std::span<const std::uint8_t> payload = {});

// The "open" request for a plug-in at a Unix path.
json::Value open_request(std::uint64_t id, const std::filesystem::path& plugin,
                         std::uint64_t block_size);

struct Summary {
  double median = 0;
  double p99 = 0;
  double min = 0;
};
// Of a non-empty sample (reordered in place).
Summary summarize(std::vector<double>& samples);

// A "/proc/PID/status" field in kB ("VmRSS", "VmHWM", ...), or nullopt.
std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view field);

// Fixed-point text with the given decimals.
std::string fixed(double value, int decimals);

}  // namespace orvane::bench
