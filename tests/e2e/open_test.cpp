// Opening plug-ins: the request and file checks, loading and effect-record checks, the exact
// call sequences of start and shutdown, and the host callback's answers, read back from the
// test plug-in's call log.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/harness.hpp"
#include "tests/plugins/fixtures.hpp"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;
namespace fx = test_fixtures;

fs::path fixture(const fx::PathResult& written) {
  EXPECT_TRUE(written) << written.error();
  return written.value_or(fs::path("fixture-missing"));
}

const std::vector<std::string> OPEN_CALLS = {"dispatch 0 0 0 0", "dispatch 10 0 0 48000",
                                             "dispatch 11 0 512 0", "dispatch 12 0 1 0",
                                             "dispatch 71 0 0 0"};
const std::vector<std::string> SHUTDOWN_CALLS = {"dispatch 72 0 0 0", "dispatch 12 0 0 0",
                                                 "dispatch 1 0 0 0"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A failed open: the reply holds only the error (no session, so no diagnostics), and the worker
// stops with the same text. `system_error` means `expected` is a step prefix followed by the
// system's message and " (os error N)".
void expect_open_refused(client::Worker& worker, const std::string& expected,
                         bool system_error = false) {
  auto reply = worker.receive();
  ASSERT_TRUE(reply) << reply.error();
  const std::string* error = member(reply->control, "error").if_string();
  ASSERT_NE(error, nullptr) << text_of(*reply);
  if (system_error) {
    EXPECT_TRUE(error->starts_with(expected)) << *error;
    EXPECT_NE(error->find(" (os error "), std::string::npos) << *error;
    EXPECT_TRUE(error->ends_with(")")) << *error;
  } else {
    EXPECT_EQ(*error, expected);
  }
  json::Object rest = *reply->control.if_object();
  rest.erase("error");
  EXPECT_EQ(json::to_string(rest), R"({"id":1,"ok":false,"version":1})");
  EXPECT_TRUE(reply->payload.empty());
  expect_error_exit(worker, *error);
}

TEST(Open, RefusesBadPathsAndFilesBeforeLoading) {
  ScratchDir dir;
  const fs::path& d = dir.path();
  struct Case {
    std::string label;
    json::Object members;
    std::string error;
    bool system_error = false;
  };
  json::Object no_plugin = open_members(TEST_PLUGIN);
  no_plugin.erase("plugin");
  auto dll = [](const fs::path& path) { return open_members(path); };
  const std::string bitness = "VST2 DLL and Windows worker bitness must match";
  fs::create_directory(d / "folder.dll");
  const std::vector<Case> cases = {
      {"plugin missing", no_plugin, "Expected a Windows VST2 plug-in path"},
      {"plugin null", with(no_plugin, "plugin", nullptr), "Expected a Windows VST2 plug-in path"},
      {"plugin number", with(no_plugin, "plugin", std::uint64_t{5}),
       "Expected a Windows VST2 plug-in path"},
      {"plugin array", with(no_plugin, "plugin", json::Array{}),
       "Expected a Windows VST2 plug-in path"},
      {"empty path", with(no_plugin, "plugin", ""), "Resolve VST2 path: ", true},
      {"missing .txt", dll(d / "missing.txt"), "Resolve VST2 path: ", true},
      {"missing .dll", dll(d / "missing.dll"), "Resolve VST2 path: ", true},
      {"existing .txt", dll(fixture(fx::write_text_file(d))), "Expected a Windows VST2 DLL"},
      {"file named .dll", dll(fixture(fx::write_dot_dll(d))), "Expected a Windows VST2 DLL"},
      // The extension that counts is the link target's.
      {"x.dll linked to a .txt",
       dll(fixture(fx::symlink_as(fixture(fx::write_text_file(d)), d, "x.dll"))),
       "Expected a Windows VST2 DLL"},
      {"directory named .dll", dll(d / "folder.dll"), "Open VST2 DLL: ", true},
      {"63 bytes", dll(fixture(fx::write_short_dll(d))),
       "Read VST2 DOS header: failed to fill whole buffer"},
      {"PE offset past end", dll(fixture(fx::write_pe_offset_past_end(d))),
       "Read VST2 PE header: failed to fill whole buffer"},
      {"not MZ", dll(fixture(fx::write_not_mz(d))), "Expected a Windows PE DLL"},
      {"x86", dll(fixture(fx::write_pe_machine(d, fx::MACHINE_X86))), bitness},
      {"arm64", dll(fixture(fx::write_pe_machine(d, fx::MACHINE_ARM64))), bitness},
      {"wrong PE signature", dll(fixture(fx::write_wrong_pe_signature(d))), bitness},
      // Right headers, but no loadable image behind them.
      {"x86-64 stub", dll(fixture(fx::write_pe_machine(d, fx::MACHINE_X64))),
       "Load VST2 DLL: LoadLibraryExW failed"},
      // The file is checked before the rates: the DLL problem is the one reported.
      {"bad file and bad rate",
       with(dll(fixture(fx::write_pe_machine(d, fx::MACHINE_X86))), "sample_rate", "x"), bitness},
  };
  std::vector<client::Worker> workers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    workers.push_back(start_plugin_worker("", case_log(dir, i)));
    EXPECT_TRUE(workers.back().send(request(1, "open", cases[i].members)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    expect_open_refused(workers[i], cases[i].error, cases[i].system_error);
    EXPECT_EQ(read_lines(case_log(dir, i)), std::vector<std::string>{});
  }
}

TEST(Open, ErrorReplyIsExactlyTheText) {
  auto worker = start_worker();
  auto reply = worker.request(request(1, "open", {{"sample_rate", std::uint64_t{48000}}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(text_of(*reply),
            R"({"error":"Expected a Windows VST2 plug-in path","id":1,"ok":false,"version":1})");
  expect_error_exit(worker, "Expected a Windows VST2 plug-in path");
}

TEST(Open, SampleRateAndBlockSizeLimits) {
  ScratchDir dir;
  struct Case {
    std::string member;
    json::Value value;           // null: the member is left out
    std::string error;           // empty: the open succeeds
    std::string described = "";  // the member's text in the description
    std::string call = "";       // the dispatcher line that passes the value on
  };
  const std::string rate_error = "Invalid VST2 sample rate";
  const std::string block_error = "Invalid VST2 block size";
  const std::vector<Case> cases = {
      {"sample_rate", std::uint64_t{8000}, "", "8000.0", "dispatch 10 0 0 8000"},
      {"sample_rate", std::uint64_t{384000}, "", "384000.0", "dispatch 10 0 0 384000"},
      {"sample_rate", 8000.0, "", "8000.0", "dispatch 10 0 0 8000"},
      {"sample_rate", 44100.5, "", "44100.5", "dispatch 10 0 0 44100.5"},
      {"sample_rate", 7999.99, rate_error},
      {"sample_rate", 384000.01, rate_error},
      {"sample_rate", "48000", rate_error},
      {"sample_rate", nullptr, rate_error},
      {"block_size", std::uint64_t{1}, "", "1", "dispatch 11 0 1 0"},
      {"block_size", std::uint64_t{8192}, "", "8192", "dispatch 11 0 8192 0"},
      {"block_size", std::uint64_t{0}, block_error},
      {"block_size", std::uint64_t{8193}, block_error},
      {"block_size", std::int64_t{-1}, block_error},
      {"block_size", 512.0, block_error},
      {"block_size", nullptr, block_error},
  };
  std::vector<client::Worker> workers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json::Object members = open_members(TEST_PLUGIN);
    if (cases[i].value.is_null()) {
      members.erase(cases[i].member);
    } else {
      members.insert_or_assign(cases[i].member, cases[i].value);
    }
    workers.push_back(start_plugin_worker("params=0", case_log(dir, i)));
    EXPECT_TRUE(workers.back().send(request(1, "open", members)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.member + " " + json::to_string(c.value));
    if (!c.error.empty()) {
      expect_open_refused(workers[i], c.error);
      // The DLL was checked and hashed, but never loaded.
      EXPECT_EQ(read_lines(case_log(dir, i)), std::vector<std::string>{});
      continue;
    }
    auto reply = workers[i].receive();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(json::to_string(member(member(reply->control, "result"), c.member)), c.described)
        << text_of(*reply);
    const auto calls = read_lines(case_log(dir, i));
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.call), calls.end()) << c.call;
    expect_clean_exit(workers[i]);
  }
}

TEST(Open, EntryPointAndEffectRecordChecks) {
  ScratchDir dir;
  struct Case {
    std::string options;
    fs::path dll;
    std::string error;           // empty: the open succeeds
    std::string described = "";  // success: its counts in the description
  };
  const std::string record_error = "DLL did not return a valid VST2 effect";
  const std::string counts_error = "Unsupported VST2 channels, parameters, or programs";
  const fs::path no_entry = TEST_PLUGINS / "test_plugin_no_entry.dll";
  const std::vector<Case> cases = {
      {"", no_entry, "Find VST2 entry point: GetProcAddress failed"},
      {"effect=null", TEST_PLUGIN, record_error},
      {"effect=misaligned", TEST_PLUGIN, record_error},
      {"effect=badmagic", TEST_PLUGIN, record_error},
      {"no_dispatcher", TEST_PLUGIN, "VST2 plug-in is missing its dispatcher"},
      {"no_process", TEST_PLUGIN, "VST2 plug-in is missing processReplacing"},
      {"inputs=3", TEST_PLUGIN, counts_error},
      {"inputs=-1", TEST_PLUGIN, counts_error},
      {"outputs=0", TEST_PLUGIN, counts_error},
      {"outputs=3", TEST_PLUGIN, counts_error},
      {"params=4097", TEST_PLUGIN, counts_error},
      {"params=-1", TEST_PLUGIN, counts_error},
      {"programs=-1", TEST_PLUGIN, counts_error},
      {"params=4096,inputs=0", TEST_PLUGIN, "", R"({"inputs":0,"outputs":2,"programs":0})"},
      {"params=0,outputs=1,programs=3", TEST_PLUGIN, "",
       R"({"inputs":2,"outputs":1,"programs":3})"},
      // Missing parameter routines only matter once a parameter is asked for.
      {"params=0,no_getparam,no_setparam", TEST_PLUGIN, "",
       R"({"inputs":2,"outputs":2,"programs":0})"},
  };
  std::vector<client::Worker> workers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    workers.push_back(start_plugin_worker(cases[i].options, case_log(dir, i)));
    EXPECT_TRUE(workers.back().send(request(1, "open", open_members(cases[i].dll))));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.dll.filename().string() + " " + c.options);
    const auto log = read_lines(case_log(dir, i));
    if (!c.error.empty()) {
      expect_open_refused(workers[i], c.error);
      // Unloaded without a single call into the plug-in; without an entry point the plug-in
      // never runs at all.
      const auto expected =
          c.dll == no_entry ? std::vector<std::string>{} : std::vector<std::string>{"entry"};
      EXPECT_EQ(read_lines(case_log(dir, i)), expected);
      continue;
    }
    auto reply = workers[i].receive();
    ASSERT_TRUE(reply) << reply.error();
    const json::Value& result = member(reply->control, "result");
    json::Object counts;
    for (const char* key : {"inputs", "outputs", "programs"}) counts[key] = member(result, key);
    EXPECT_EQ(json::to_string(counts), c.described) << text_of(*reply);
    const json::Array* parameters = member(result, "parameters").if_array();
    ASSERT_NE(parameters, nullptr);
    const auto log_after = read_lines(case_log(dir, i));
    EXPECT_EQ(parameters->size(), lines_starting(log_after, "get ").size());
    expect_clean_exit(workers[i]);
  }
}

// The extension, the loaded module and the identity all come from the resolved file.
TEST(Open, AcceptedNamesLoadTheTargetFile) {
  ScratchDir dir;
  struct Case {
    std::string label;
    fs::path path;    // what the request names
    fs::path target;  // the file the worker must load and hash
  };
  const fs::path main_only = TEST_PLUGINS / "test_plugin_main_only.dll";
  const std::vector<Case> cases = {
      {"lower-case .dll", TEST_PLUGIN, TEST_PLUGIN},
      {"upper-case .DLL", fixture(fx::copy_as(TEST_PLUGIN, dir.path(), "TEST_PLUGIN.DLL")),
       TEST_PLUGIN},
      {"x.txt linked to the DLL", fixture(fx::symlink_as(TEST_PLUGIN, dir.path())), TEST_PLUGIN},
      {"non-ASCII name with spaces",
       fixture(fx::copy_as(TEST_PLUGIN, dir.path(), "D\u00e9lay \u00fc \u97f3.dll")), TEST_PLUGIN},
      {"only \"main\" exported", main_only, main_only},
  };
  std::vector<client::Worker> workers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    workers.push_back(start_plugin_worker("params=0", case_log(dir, i)));
    EXPECT_TRUE(workers.back().send(request(1, "open", open_members(cases[i].path))));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    auto reply = workers[i].receive();
    ASSERT_TRUE(reply) << reply.error();
    const json::Value& sha256 = member(member(reply->control, "result"), "binary_sha256");
    EXPECT_EQ(json::to_string(sha256), '"' + sha256sum(cases[i].target) + '"') << text_of(*reply);
    EXPECT_EQ(read_lines(case_log(dir, i)), joined({{"entry"}, OPEN_CALLS}));
    expect_clean_exit(workers[i]);
  }
}

std::vector<std::string> describe_calls(int parameters) {
  std::vector<std::string> calls;
  for (int i = 0; i < parameters; ++i) {
    const std::string index = std::to_string(i);
    calls.insert(calls.end(), {"get " + index, "dispatch 8 " + index + " 0 0",
                               "dispatch 6 " + index + " 0 0", "dispatch 7 " + index + " 0 0"});
  }
  return calls;
}

TEST(OpenSequence, StartDescribeAndCloseSendExactlyTheseCalls) {
  ScratchDir dir;
  const fs::path log = dir.path() / "calls.log";
  auto worker = start_plugin_worker("params=2", log);
  json::Object members = open_members(TEST_PLUGIN);
  members["sample_rate"] = 44100.5;
  members["block_size"] = std::uint64_t{256};
  auto opened = open_plugin(worker, members);
  ASSERT_TRUE(opened) << opened.error();
  const auto start = std::vector<std::string>{"entry",
                                              "dispatch 0 0 0 0",
                                              "dispatch 10 0 0 44100.5",
                                              "dispatch 11 0 256 0",
                                              "dispatch 12 0 1 0",
                                              "dispatch 71 0 0 0"};
  EXPECT_EQ(read_lines(log), joined({start, describe_calls(2)}));

  auto closed = worker.request(request(2, "close"));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(text_of(*closed), R"({"id":2,"ok":true,"result":{},"version":1})");
  // The plug-in is shut down before the close reply is written.
  EXPECT_EQ(read_lines(log), joined({start, describe_calls(2), SHUTDOWN_CALLS}));
  expect_clean_exit(worker);
  EXPECT_EQ(read_lines(log), joined({start, describe_calls(2), SHUTDOWN_CALLS}));
}

TEST(OpenSequence, EndOfInputShutsThePluginDown) {
  ScratchDir dir;
  const fs::path log = dir.path() / "calls.log";
  auto worker = start_plugin_worker("params=0", log);
  auto opened = open_plugin(worker, open_members(TEST_PLUGIN));
  ASSERT_TRUE(opened) << opened.error();
  expect_clean_exit(worker);
  EXPECT_EQ(read_lines(log), joined({{"entry"}, OPEN_CALLS, SHUTDOWN_CALLS}));
}

TEST(OpenSequence, SecondOpenIsRefusedAndTheFirstPluginShutDownOnce) {
  ScratchDir dir;
  const fs::path log = dir.path() / "calls.log";
  auto worker = start_plugin_worker("params=0", log);
  auto opened = open_plugin(worker, open_members(TEST_PLUGIN));
  ASSERT_TRUE(opened) << opened.error();
  auto second = worker.request(request(2, "open", open_members(TEST_PLUGIN)));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(text_of(*second),
            R"({"diagnostics":{"architecture":"x86_64"},"error":"Worker already owns a plug-in",)"
            R"("id":2,"ok":false,"version":1})");
  expect_error_exit(worker, "Worker already owns a plug-in");
  EXPECT_EQ(read_lines(log), joined({{"entry"}, OPEN_CALLS, SHUTDOWN_CALLS}));
}

TEST(OpenSequence, ErrorWithAPluginOpenCarriesDiagnosticsAndShutsItDown) {
  ScratchDir dir;
  struct Case {
    std::vector<std::uint8_t> frame;
    std::string id;  // as written in the reply
    std::string error;
  };
  auto encoded = [](const json::Value& control, std::size_t payload = 0) {
    return client::encode_frame(control, std::vector<std::uint8_t>(payload));
  };
  std::vector<std::uint8_t> truncated = encoded(request(2, "parameters"));
  truncated.pop_back();
  const std::vector<Case> cases = {
      {truncated, "null", "failed to fill whole buffer"},
      {encoded(request(2, "diagnostics")), "2", "Unknown VST2 worker operation"},
      {encoded(request(2, "close"), 4), "2", "Only process requests accept audio payloads"},
  };
  std::vector<client::Worker> workers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    workers.push_back(start_plugin_worker("params=0", case_log(dir, i)));
    EXPECT_TRUE(workers.back().send(request(1, "open", open_members(TEST_PLUGIN))));
    EXPECT_TRUE(workers.back().send_raw(cases[i].frame));
    workers.back().close_input();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].error);
    auto opened = workers[i].receive();
    ASSERT_TRUE(opened) << opened.error();
    auto reply = workers[i].receive();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(text_of(*reply), R"({"diagnostics":{"architecture":"x86_64"},"error":")" +
                                   cases[i].error + R"(","id":)" + cases[i].id +
                                   R"(,"ok":false,"version":1})");
    expect_error_exit(workers[i], cases[i].error);
    EXPECT_EQ(read_lines(case_log(dir, i)), joined({{"entry"}, OPEN_CALLS, SHUTDOWN_CALLS}));
  }
}

TEST(OpenSequence, FailedDescriptionShutsTheNewPluginDown) {
  ScratchDir dir;
  const fs::path log = dir.path() / "calls.log";
  auto worker = start_plugin_worker("params=1,no_getparam", log);
  auto reply = worker.request(request(1, "open", open_members(TEST_PLUGIN)));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(text_of(*reply),
            R"({"error":"Invalid VST2 parameter index","id":1,"ok":false,"version":1})");
  expect_error_exit(worker, "Invalid VST2 parameter index");
  EXPECT_EQ(read_lines(log), joined({{"entry"}, OPEN_CALLS, SHUTDOWN_CALLS}));
}

// The DLL is unloaded on every path that ends a loaded plug-in: each failed check after the load
// (with no call into the plug-in), a failed description, and a close, before its reply.
TEST(OpenSequence, TheDllIsUnloadedOnEveryPathAfterLoading) {
  struct Case {
    fs::path dll;
    const char* options;
    const char* error;
    std::vector<std::string> calls;  // what the log holds once the worker has stopped
  };
  const fs::path no_entry = TEST_PLUGINS / "test_plugin_no_entry.dll";
  const std::vector<Case> cases = {
      {no_entry, "", "Find VST2 entry point: GetProcAddress failed", {"unload"}},
      {TEST_PLUGIN, "effect=null", "DLL did not return a valid VST2 effect", {"entry", "unload"}},
      {TEST_PLUGIN,
       "effect=misaligned",
       "DLL did not return a valid VST2 effect",
       {"entry", "unload"}},
      {TEST_PLUGIN, "no_process", "VST2 plug-in is missing processReplacing", {"entry", "unload"}},
      {TEST_PLUGIN,
       "outputs=0",
       "Unsupported VST2 channels, parameters, or programs",
       {"entry", "unload"}},
      {TEST_PLUGIN, "params=1,no_getparam", "Invalid VST2 parameter index",
       joined({{"entry"}, OPEN_CALLS, SHUTDOWN_CALLS, {"unload"}})},
  };
  ScratchDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.options);
    auto worker = start_plugin_worker(std::string("log_unload,") + c.options, case_log(dir, i));
    auto opened = open_plugin(worker, open_members(c.dll));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    expect_error_exit(worker, c.error);
    EXPECT_EQ(read_lines(case_log(dir, i)), c.calls);
  }

  const fs::path log = dir.path() / "close.log";
  auto worker = start_plugin_worker("log_unload,params=0", log);
  ASSERT_TRUE(open_plugin(worker, open_members(TEST_PLUGIN)));
  auto closed = worker.request(request(2, "close"));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(read_lines(log), joined({{"entry"}, OPEN_CALLS, SHUTDOWN_CALLS, {"unload"}}));
  expect_clean_exit(worker);
}

// The plug-in asks opcodes 1, 16, 17, 0, 7, 13, 23, 32, 33, 37, 18, 99 and -1 in its entry
// point (with a null effect), inside effOpen and inside effClose.
TEST(OpenHostCallback, AnswersTheSameBeforeDuringAndAfterTheOpen) {
  ScratchDir dir;
  const fs::path log = dir.path() / "calls.log";
  auto worker =
      start_plugin_worker("params=0,query_entry,query_open,query_close,sizequery_thread", log);
  json::Object members = open_members(TEST_PLUGIN);
  members["sample_rate"] = 44100.75;
  members["block_size"] = std::uint64_t{300};
  auto opened = open_plugin(worker, members);
  ASSERT_TRUE(opened) << opened.error();
  auto closed = worker.request(request(2, "close"));
  ASSERT_TRUE(closed) << closed.error();
  expect_clean_exit(worker);

  const std::vector<std::string> answers = {
      "host 1 2400", "host 16 44100", "host 17 300", "host 0 0",  "host 7 0",
      "host 13 0",   "host 23 0",     "host 32 0",   "host 33 0", "host 37 0",
      "host 18 0",   "host 99 0",     "host -1 0"};
  EXPECT_EQ(read_lines(log), joined({{"entry"},
                                     answers,
                                     {"dispatch 0 0 0 0"},
                                     answers,
                                     {"host 15 0 thread"},
                                     {"dispatch 10 0 0 44100.75", "dispatch 11 0 300 0",
                                      "dispatch 12 0 1 0", "dispatch 71 0 0 0"},
                                     SHUTDOWN_CALLS,
                                     answers}));
}

}  // namespace
}  // namespace orvane::e2e
