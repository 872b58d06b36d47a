// Shared pieces of the end-to-end tests: they drive the real worker under Wine through the host
// library's raw test access (host/testing), and read the test plug-in's call log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "host/testing/raw_worker.hpp"

namespace orvane::e2e {

inline const std::filesystem::path WINDOWS_BUILD = ORVANE_WINDOWS_BUILD_DIR;
inline const std::filesystem::path WORKER_EXE = WINDOWS_BUILD / "orvane-vst2-worker.exe";
inline const std::filesystem::path TEST_PLUGINS = WINDOWS_BUILD / "tests" / "plugins";
inline const std::filesystem::path EXAMPLE_PLUGINS = WINDOWS_BUILD / "examples" / "plugins";
inline const char* const WINE_RUN = ORVANE_WINE_RUN;

using Environment = std::vector<std::pair<std::string, std::string>>;

// The launch of the worker of the Windows build through the project's Wine prefix.
inline host::Launch test_launch(const Environment& environment = {}) {
  return host::Launch{
      .launcher = {WINE_RUN}, .worker = WORKER_EXE.string(), .environment = environment};
}

inline client::Worker start_worker(const Environment& environment = {}) {
  auto worker = client::Worker::start(test_launch(environment), std::chrono::microseconds{0},
                                      client::SilentStart::start_again);
  if (!worker) {
    ADD_FAILURE() << "cannot start the worker: " << worker.error();
    std::abort();
  }
  return std::move(*worker);
}

// {"id": id, "op": op, "version": 1} plus the given members.
inline json::Value request(std::uint64_t id, const char* op, json::Object members = {}) {
  members.insert_or_assign("id", json::Value(id));
  members.insert_or_assign("op", json::Value(op));
  members.insert_or_assign("version", json::Value(std::uint64_t{1}));
  return members;
}

inline std::string text_of(const client::Frame& frame) { return json::to_string(frame.control); }

inline const json::Value& member(const json::Value& value, std::string_view key) {
  static const json::Value missing;
  const json::Object* object = value.if_object();
  const json::Value* found = object ? json::find(*object, key) : nullptr;
  return found ? *found : missing;
}

// A scratch directory of its own for each test, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::temp_directory_path() / ("orvane-e2e-" + std::to_string(::getpid())) /
            name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    // The process's own folder goes with its last test (it is left while not empty).
    std::filesystem::remove(path_.parent_path(), ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---------------------------------------------------------------------------------------------
// Test plug-in runs: options, call log, opening.

inline const std::filesystem::path TEST_PLUGIN = TEST_PLUGINS / "test_plugin.dll";

// A worker whose test plug-in takes `options` (comma-separated, see tests/plugins/README.md) and
// appends every call it receives to `log`, a Unix path the plug-in maps onto Wine's Z: drive.
inline client::Worker start_plugin_worker(const std::string& options,
                                          const std::filesystem::path& log) {
  return start_worker({{"ORVANE_TEST_PLUGIN", options}, {"ORVANE_TEST_PLUGIN_LOG", log.string()}});
}

// The call log of case `i` of a table whose workers all run at once.
inline std::filesystem::path case_log(const ScratchDir& dir, std::size_t i) {
  return dir.path() / ("case" + std::to_string(i) + ".log");
}

// The lines of a text file without their line feeds; none when the file does not exist (the
// plug-in never ran).
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that start with `prefix`, in their order.
inline std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                               std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// The members of an "open" request for `dll` (a Unix path) at 48 kHz with 512-frame blocks.
inline json::Object open_members(const std::filesystem::path& dll) {
  return json::Object{{"block_size", std::uint64_t{512}},
                      {"plugin", client::windows_path(dll.string())},
                      {"sample_rate", std::uint64_t{48000}}};
}

// `members` with `key` set to `value`.
inline json::Object with(json::Object members, std::string key, json::Value value) {
  members.insert_or_assign(std::move(key), std::move(value));
  return members;
}

// Sends "open" with id 1 and returns its result, or the reply's error text (or the transport
// failure).
inline std::expected<json::Value, std::string> open_plugin(client::Worker& worker,
                                                           const json::Object& members) {
  auto reply = worker.request(request(1, "open", members));
  if (!reply) {
    auto code = worker.wait(std::chrono::seconds(5));
    return std::unexpected("no reply: " + reply.error() + "; exit " +
                           (code ? std::to_string(*code) : code.error()) +
                           "; stderr: " + worker.error_output());
  }
  if (member(reply->control, "ok") != json::Value(true)) {
    const std::string* error = member(reply->control, "error").if_string();
    return std::unexpected(error ? *error : text_of(*reply));
  }
  return member(reply->control, "result");
}

// After a request that must have been the last one answered: no further reply, exit code 1,
// and exactly the one stop line for `error` on standard error.
inline void expect_error_exit(client::Worker& worker, const std::string& error) {
  worker.close_input();
  auto next = worker.receive();
  EXPECT_FALSE(next) << text_of(*next);
  auto code = worker.wait();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(worker.error_output(), "Orvane VST2 worker: " + error + "\n");
}

// End of input: no further reply, exit code 0, nothing on standard error.
inline void expect_clean_exit(client::Worker& worker) {
  worker.close_input();
  auto next = worker.receive();
  EXPECT_FALSE(next) << text_of(*next);
  if (!next) {
    EXPECT_EQ(next.error(), "end of replies");
  }
  auto code = worker.wait();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(worker.error_output(), "");
}

// The digest `sha256sum` prints for `file`: an identity computed outside the worker.
inline std::string sha256sum(const std::filesystem::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char digest[65] = {};
  const std::size_t got = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, got);
}

}  // namespace orvane::e2e
