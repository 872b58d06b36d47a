// Runs LV2 hosts we did not write (lilv's tools, lv2file, jalv under JACK) over bundles that
// `orvane-vst2 lv2` wrote into a scratch folder, with the worker and plug-ins of the Windows
// build under the project's Wine prefix.
#pragma once

#include <signal.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "tests/cli/cli_harness.hpp"

namespace orvane::lv2_test {

using namespace cli_test;
namespace fs = std::filesystem;

inline const fs::path SHARED_PLUGINS = ORVANE_SHARED_PLUGINS_DIR;

inline fs::path shared_plugin(const std::string& name) { return SHARED_PLUGINS / name; }

// A process started in the background with its output in files.
struct Started {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

inline Started start(const fs::path& dir, const std::string& tag, std::vector<std::string> args,
                     const Environment& extra) {
  auto environment = cli_environment(extra);
  Started started{.out = dir / (tag + ".stdout"), .err = dir / (tag + ".stderr")};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, started.out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, started.err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawnp(&started.pid, args[0].c_str(), &actions, nullptr, pointers(args).data(),
                   pointers(environment).data()) != 0) {
    ADD_FAILURE() << "cannot start " << args[0];
    started.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

inline CliRun finish(const Started& started) {
  CliRun run;
  if (started.pid < 0) return run;
  int status = 0;
  while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(started.out);
  run.err = read_file(started.err);
  return run;
}

// The worker processes whose parent is `parent`.
inline std::vector<pid_t> workers_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent || state == "Z") continue;
    if (read_file(entry.path() / "cmdline").find("orvane-vst2-worker") != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

inline bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// The largest difference between two equally long sets of planes, in dB below the peak of
// `reference` (-inf when they are equal).
inline double difference_db(const render::Planes& got, const render::Planes& reference) {
  double peak = 0;
  double worst = 0;
  for (std::size_t c = 0; c < reference.size(); ++c) {
    for (std::size_t i = 0; i < reference[c].size(); ++i) {
      peak = std::max(peak, std::abs(double{reference[c][i]}));
      worst = std::max(worst, std::abs(double{got[c][i]} - reference[c][i]));
    }
  }
  return 20 * std::log10(worst / peak);
}

inline double peak_of(const render::Planes& planes) {
  double peak = 0;
  for (const auto& plane : planes) {
    for (float sample : plane) peak = std::max(peak, std::abs(double{sample}));
  }
  return peak;
}

}  // namespace orvane::lv2_test
