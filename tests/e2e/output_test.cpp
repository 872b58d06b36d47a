// What plug-ins print to standard output reaches the worker's standard error, never the reply
// stream; a reply stream the controller has closed ends the worker with a write error.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/harness.hpp"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Output, PluginPrintsLandOnStandardError) {
  ScratchDir dir;
  struct Case {
    fs::path dll;
    std::string options;
    std::string printed;  // standard error at the end, carriage returns dropped
  };
  const std::string test_plugin_text =
      "plugin-stdout-crt\nplugin-stdout-crt\nplugin-stdout-win32\n";
  const std::vector<Case> cases = {
      {TEST_PLUGIN, "params=0,print", test_plugin_text},
      {TEST_PLUGIN, "params=0,print_entry", test_plugin_text},
      // A second C runtime, as in plug-ins from other compilers: puts and _write(1, ...).
      {TEST_PLUGINS / "test_plugin_ucrt.dll", "", "plugin-ucrt-puts\nplugin-ucrt-write\n"},
  };
  std::vector<client::Worker> workers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    workers.push_back(start_plugin_worker(cases[i].options, case_log(dir, i)));
    EXPECT_TRUE(workers.back().send(request(1, "open", open_members(cases[i].dll))));
    EXPECT_TRUE(workers.back().send(request(2, "parameters")));
    EXPECT_TRUE(workers.back().send(request(3, "close")));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].dll.filename().string() + " " + cases[i].options);
    client::Worker& worker = workers[i];
    // Every reply decodes as a frame and is exactly what was asked for.
    auto opened = worker.receive();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(member(opened->control, "ok"), json::Value(true)) << text_of(*opened);
    EXPECT_EQ(member(member(opened->control, "result"), "architecture"), json::Value("x86_64"));
    EXPECT_TRUE(opened->payload.empty());
    auto listed = worker.receive();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(text_of(*listed), R"({"id":2,"ok":true,"result":{"parameters":[]},"version":1})");
    auto closed = worker.receive();
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(text_of(*closed), R"({"id":3,"ok":true,"result":{},"version":1})");
    auto code = worker.wait();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
    std::string printed = worker.error_output();
    std::erase(printed, '\r');  // the C runtime's text mode may turn "\n" into "\r\n"
    EXPECT_EQ(printed, cases[i].printed);
  }
}

TEST(Output, ClosedReplyStreamEndsTheWorkerWithTheWriteError) {
  ScratchDir dir;
  auto worker = start_plugin_worker("", case_log(dir, 0));
  auto opened = open_plugin(worker, open_members(TEST_PLUGIN));
  ASSERT_TRUE(opened) << opened.error();
  worker.close_replies();
  ASSERT_TRUE(worker.send(request(2, "parameters")));
  auto code = worker.wait();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 1);
  const std::string line = worker.error_output();
  const std::string prefix = "Orvane VST2 worker: ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  // One line: the system's text for the failed write.
  EXPECT_TRUE(line.ends_with(")\n")) << line;
  EXPECT_NE(line.find(" (os error "), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  // The plug-in was still shut down.
  const auto calls = read_lines(case_log(dir, 0));
  EXPECT_EQ(lines_starting(calls, "dispatch 1 "), std::vector<std::string>{"dispatch 1 0 0 0"});
}

}  // namespace
}  // namespace orvane::e2e
