#include "bench/support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace orvane::bench {

[[noreturn]] void die(std::string_view message) {
  std::cerr << "benchmark: " << message << "\n";
  std::exit(1);
}

Options parse_options(int argc, char** argv) {
  Options options;
  options.windows_build = ORVANE_BENCH_WINDOWS_BUILD_DIR;
  options.wine_run = ORVANE_BENCH_WINE_RUN;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--windows-build" && has_value) {
      options.windows_build = argv[++i];
    } else if (arg == "--wine-run" && has_value) {
      options.wine_run = argv[++i];
    } else if (arg == "--scale" && has_value) {
      options.scale = std::strtod(argv[++i], nullptr);
      if (!(options.scale > 0)) die("--scale needs a positive number");
    } else if (arg == "--help") {
      std::cout << "options: --windows-build DIR  --wine-run PATH  --scale X\n";
      std::exit(0);
    } else {
      options.rest.emplace_back(arg);
    }
  }
  return options;
}

client::Worker start(const Options& options, const std::filesystem::path& exe,
                     const Environment& environment) {
  if (!std::filesystem::exists(exe)) die("missing " + exe.string() + " (build the windows preset)");
  client::LaunchOptions launch{{options.wine_run.string()}, exe.string(), environment};
  auto worker = client::Worker::start(launch);
  if (!worker) die("cannot start " + exe.string() + ": " + worker.error());
  return std::move(*worker);
}

json::Value request(std::uint64_t id, const char* op, json::Object members) {
  members.insert_or_assign("id", json::Value(id));
  members.insert_or_assign("op", json::Value(op));
  members.insert_or_assign("version", json::Value(std::uint64_t{1}));
  return members;
}

const json::Value& member(const json::Value& value, std::string_view key) {
  static const json::Value missing;
  const json::Object* object = value.if_object();
  const json::Value* found = object != nullptr ? json::find(*object, key) : nullptr;
  return found != nullptr ? *found : missing;
}

json::Value must_succeed(client::Worker& worker, const json::Value& control,
                         std::span<const std::uint8_t> payload) {
  auto reply = worker.request(control, payload, std::chrono::seconds(120));
  if (!reply) die("no reply: " + reply.error());
  if (member(reply->control, "ok") != json::Value(true)) {
    die("request failed: " + json::to_string(reply->control));
  }
  return member(reply->control, "result");
}

json::Value open_request(std::uint64_t id, const std::filesystem::path& plugin,
                         std::uint64_t block_size) {
  return request(id, "open",
                 {{"plugin", client::windows_path(plugin.string())},
                  {"sample_rate", json::Value(48000.0)},
                  {"block_size", json::Value(block_size)}});
}

Summary summarize(std::vector<double>& samples) {
  auto at = [&](double fraction) {
    const auto n = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n),
                     samples.end());
    return samples[n];
  };
  Summary summary;
  summary.median = at(0.5);
  summary.p99 = at(0.99);
  summary.min = *std::min_element(samples.begin(), samples.end());
  return summary;
}

std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace orvane::bench
