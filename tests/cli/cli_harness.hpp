// Runs the orvane-vst2 program as a user would, with the worker and plug-ins of the Windows build
// under the project's Wine prefix, and makes the small files its commands take.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "render/audio_file.hpp"

extern char** environ;

namespace orvane::cli_test {

inline const std::filesystem::path CLI = ORVANE_CLI;
inline const std::filesystem::path WINDOWS_BUILD = ORVANE_WINDOWS_BUILD_DIR;
inline const std::filesystem::path GAIN = WINDOWS_BUILD / "examples/plugins/orvane_gain.dll";
inline const std::filesystem::path SINE = WINDOWS_BUILD / "examples/plugins/orvane_sine.dll";
inline const std::filesystem::path TEST_PLUGIN = WINDOWS_BUILD / "tests/plugins/test_plugin.dll";
inline const std::filesystem::path MISBEHAVING =
    WINDOWS_BUILD / "tests/plugins/misbehaving_plugin.dll";

using Environment = std::vector<std::pair<std::string, std::string>>;

struct CliRun {
  int code = -1;  // the exit code; 128 + N for signal N
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The inherited environment with the worker, the launcher and `extra` set.
inline std::vector<std::string> cli_environment(const Environment& extra) {
  Environment set{{"ORVANE_VST2_WORKER", (WINDOWS_BUILD / "orvane-vst2-worker.exe").string()},
                  {"ORVANE_VST2_LAUNCHER", ORVANE_WINE_RUN}};
  set.insert(set.end(), extra.begin(), extra.end());
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (std::ranges::none_of(set, [&](const auto& e) { return e.first == name; })) {
      entries.push_back(text);
    }
  }
  for (const auto& [name, value] : set) entries.push_back(name + "=" + value);
  return entries;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// A scratch folder for one test, removed afterwards.
class Scratch {
 public:
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::ranges::replace(name, '/', '_');
    path_ =
        std::filesystem::temp_directory_path() / ("orvane-cli-" + std::to_string(getpid())) / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    // The process's own folder goes with its last test (it is left while not empty).
    std::filesystem::remove(path_.parent_path(), ignored);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Runs orvane-vst2 with `args`; standard input is empty, the outputs are kept in files.
  CliRun run(std::vector<std::string> args, const Environment& extra = {}) const {
    args.insert(args.begin(), CLI.string());
    auto environment = cli_environment(extra);
    const auto out = path_ / ".stdout";
    const auto err = path_ / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, pointers(args).data(),
                                    pointers(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    CliRun run;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << args[0];
      return run;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
  }

  // The same with standard input, output and error on a new pseudo-terminal; `out` holds
  // everything written to it.
  CliRun run_on_terminal(std::vector<std::string> args, const Environment& extra = {}) const {
    args.insert(args.begin(), CLI.string());
    auto environment = cli_environment(extra);
    auto argv = pointers(args);
    auto envp = pointers(environment);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    CliRun run;
    if (pid < 0) {
      ADD_FAILURE() << "forkpty failed";
      return run;
    }
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO once the program and its children have closed the terminal
      run.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(terminal);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

  // A float WAV file of these planes at `rate`.
  std::filesystem::path wav(const std::string& name, const render::Planes& planes,
                            std::uint32_t rate = 48000) const {
    const auto path = path_ / name;
    auto written = render::write_audio_file(path, planes, rate, render::FileType::wav,
                                            render::SampleFormat::float32);
    EXPECT_TRUE(written) << written.error();
    return path;
  }

  std::filesystem::path file(const std::string& name, const std::string& bytes) const {
    const auto path = path_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

 private:
  std::filesystem::path path_;
};

// What a run printed and how it ended, for failure messages.
inline std::string describe(const CliRun& run) {
  return "exit code " + std::to_string(run.code) + "\nstdout:\n" + run.out + "\nstderr:\n" +
         run.err;
}

inline render::Planes read_wav(const std::filesystem::path& path) {
  auto audio = render::read_audio_file(path);
  EXPECT_TRUE(audio) << audio.error();
  return audio ? audio->channels : render::Planes{};
}

inline json::Value parse_json(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error() << " in " << text;
  return value ? std::move(*value) : json::Value();
}

inline const json::Value& member(const json::Value& value, std::string_view key) {
  static const json::Value missing;
  const json::Object* object = value.if_object();
  const json::Value* found = object ? json::find(*object, key) : nullptr;
  return found ? *found : missing;
}

inline std::string string_of(const json::Value& value) {
  const std::string* text = value.if_string();
  return text ? *text : std::string();
}

}  // namespace orvane::cli_test
