// Plug-ins that misbehave: crashes in their calls and on their own threads, calls that never
// return, megabytes of console output, host calls from several threads at once, effect records
// that change after open and chunk answers that lie. Each case checks the replies, the one
// standard-error line and the exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/e2e/harness.hpp"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string DIAGNOSTICS = R"({"architecture":"x86_64"})";

std::string crash_text(const char* code, const char* where) {
  return std::string("VST2 plug-in crashed with exception 0x") + code + " in " + where;
}

// The exact error reply a crash gives, "diagnostics" included when a session was held.
std::string crash_reply(std::uint64_t id, const std::string& error, bool session_held) {
  return std::string("{") + (session_held ? "\"diagnostics\":" + DIAGNOSTICS + "," : "") +
         "\"error\":\"" + error + "\",\"id\":" + std::to_string(id) +
         ",\"ok\":false,\"version\":1}";
}

std::vector<std::uint8_t> silence(std::size_t frames, std::size_t channels) {
  return std::vector<std::uint8_t>(frames * channels * sizeof(float), 0);
}

json::Value process_request(std::uint64_t id, std::uint64_t frames) {
  return request(id, "process", {{"frames", json::Value(frames)}});
}

bool has_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// A request after "open" that reaches the plug-in call a case crashes in.
enum class Step { process, set_parameter, save_state, load_state, toggle_editor, close };

void send_step(client::Worker& worker, Step step, std::uint64_t id) {
  switch (step) {
    case Step::process:
      EXPECT_TRUE(worker.send(process_request(id, 64), silence(64, 2)));
      return;
    case Step::set_parameter:
      EXPECT_TRUE(worker.send(request(
          id, "set_parameter", {{"index", std::uint64_t{0}}, {"value", json::Value(0.25)}})));
      return;
    case Step::save_state:
      EXPECT_TRUE(worker.send(request(id, "save_state")));
      return;
    case Step::load_state: {  // the state saved by the same plug-in, loaded back
      auto saved = worker.request(request(id - 1, "save_state"));
      ASSERT_TRUE(saved) << saved.error();
      json::Value state = member(member(saved->control, "result"), "state");
      EXPECT_TRUE(worker.send(request(id, "load_state", {{"state", std::move(state)}})));
      return;
    }
    case Step::toggle_editor:
      EXPECT_TRUE(worker.send(request(id, "toggle_editor")));
      return;
    case Step::close:
      EXPECT_TRUE(worker.send(request(id, "close")));
      return;
  }
}

TEST(Crash, InsideAPluginCallAnswersThatRequestAndExitsWithOne) {
  ScratchDir dir;
  struct Case {
    std::string options;
    std::optional<Step> step;  // none: the open crashes
    const char* code;
    const char* where;
  };
  std::vector<Case> cases = {
      {"crash=access@entry", std::nullopt, "C0000005", "the entry point"},
      {"crash=access@open", std::nullopt, "C0000005", "effOpen"},
      {"crash=throw@open", std::nullopt, "20474343", "effOpen"},
      {"crash=access@process", Step::process, "C0000005", "processReplacing"},
      {"crash=illegal@process", Step::process, "C000001D", "processReplacing"},
      {"crash=divide@process", Step::process, "C0000094", "processReplacing"},
      {"crash=stack@process", Step::process, "C00000FD", "processReplacing"},
      {"crash=throw@process", Step::process, "20474343", "processReplacing"},
      {"crash=access@setparam", Step::set_parameter, "C0000005", "setParameter"},
      {"chunk=bank:16,crash=access@getchunk", Step::save_state, "C0000005", "effGetChunk"},
      {"chunk=bank:16,crash=access@setchunk", Step::load_state, "C0000005", "effSetChunk"},
      {"flags=1,crash=access@editopen", Step::toggle_editor, "C0000005", "effEditOpen"},
      {"crash=access@close", Step::close, "C0000005", "effClose"},
  };
  // The plug-in's last frame at every place against the end of the stack, in steps of 256 bytes:
  // how much room the overflow leaves depends on it.
  for (int offset = 256; offset < 4352; offset += 256) {
    cases.push_back({"crash=stack@process,stack_offset=" + std::to_string(offset), Step::process,
                     "C00000FD", "processReplacing"});
  }
  std::vector<client::Worker> workers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    workers.push_back(start_plugin_worker(cases[i].options, case_log(dir, i)));
    EXPECT_TRUE(workers.back().send(request(1, "open", open_members(TEST_PLUGIN))));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.options);
    if (c.step == Step::toggle_editor && !has_display()) continue;  // no window without one
    client::Worker& worker = workers[i];
    std::uint64_t id = 1;
    if (c.step) {
      auto opened = worker.receive();
      ASSERT_TRUE(opened) << opened.error();
      ASSERT_EQ(member(opened->control, "ok"), json::Value(true)) << text_of(*opened);
      id = 3;  // a load_state case saves with id 2 first
      send_step(worker, *c.step, id);
    }
    const std::string error = crash_text(c.code, c.where);
    auto reply = worker.receive();
    ASSERT_TRUE(reply) << reply.error() << "; stderr: " << worker.error_output();
    EXPECT_EQ(text_of(*reply), crash_reply(id, error, c.step.has_value()));
    EXPECT_TRUE(reply->payload.empty());
    expect_error_exit(worker, error);
    // The plug-in was not called again after its crash: the crash is its last log line.
    const auto calls = read_lines(case_log(dir, i));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "crash");
  }
}

TEST(Crash, OutsideARequestOnlyWritesTheLine) {
  ScratchDir dir;
  struct Case {
    std::string options;
    bool process;  // a process request runs into the crash; otherwise the end of input does
    const char* code;
    const char* where;
  };
  const Case cases[] = {
      // The plug-in's thread crashes while processReplacing waits for it: no reply, since the
      // main thread could have been writing one.
      {"crash=thread@process", true, "C0000005", "a plug-in thread"},
      {"crash=thread_stack@process", true, "C00000FD", "a plug-in thread"},
      // effClose at the end of input: no request is being handled.
      {"crash=access@close", false, "C0000005", "effClose"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.options);
    client::Worker worker = start_plugin_worker(c.options, case_log(dir, i));
    auto opened = open_plugin(worker, open_members(TEST_PLUGIN));
    ASSERT_TRUE(opened) << opened.error();
    if (c.process) {
      ASSERT_TRUE(worker.send(process_request(2, 64), silence(64, 2)));
    }
    expect_error_exit(worker, crash_text(c.code, c.where));
  }
}

TEST(Crash, InTheEditorsWindowProcedureBetweenRequests) {
  if (!has_display()) GTEST_SKIP() << "the editor window needs an X display";
  ScratchDir dir;
  client::Worker worker = start_plugin_worker("crash_on_idle=3", case_log(dir, 0));
  ASSERT_TRUE(open_plugin(worker, open_members(TEST_PLUGINS / "test_editor_plugin.dll")));
  auto toggled = worker.request(request(2, "toggle_editor"));
  ASSERT_TRUE(toggled) << toggled.error();
  EXPECT_EQ(text_of(*toggled), R"({"id":2,"ok":true,"result":{"editor_open":true},"version":1})");
  // The pump dispatches the message a few idle calls later, with no request in flight: the
  // worker ends by itself, with the line and no reply.
  auto code = worker.wait(10s);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(
      worker.error_output(),
      "Orvane VST2 worker: " + crash_text("C0000005", "the editor's window procedure") + "\n");
  auto next = worker.receive();
  EXPECT_FALSE(next) << text_of(*next);
  EXPECT_EQ(read_lines(case_log(dir, 0)).back(), "crash");
}

TEST(Hang, TheControllersDeadlineEndsAWorkerThatNeverAnswers) {
  ScratchDir dir;
  const std::string sites[] = {"open", "process"};
  for (std::size_t i = 0; i < std::size(sites); ++i) {
    SCOPED_TRACE(sites[i]);
    client::Worker worker = start_plugin_worker("hang=" + sites[i], case_log(dir, i));
    ASSERT_TRUE(worker.send(request(1, "open", open_members(TEST_PLUGIN))));
    if (sites[i] == "process") {
      auto opened = worker.receive();
      ASSERT_TRUE(opened) << opened.error();
      ASSERT_TRUE(worker.send(process_request(2, 64), silence(64, 2)));
    }
    const auto start = std::chrono::steady_clock::now();
    auto reply = worker.receive(2s);
    ASSERT_FALSE(reply) << text_of(*reply);
    EXPECT_TRUE(reply.error().starts_with("timeout")) << reply.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    auto code = worker.wait(5s);  // killed by the deadline: no exit code of its own
    EXPECT_FALSE(code);
    const auto calls = read_lines(case_log(dir, i));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "hang");
  }
  // Nothing of the killed workers holds up the next one.
  client::Worker next = start_plugin_worker("", case_log(dir, 9));
  ASSERT_TRUE(open_plugin(next, open_members(TEST_PLUGIN)));
  ASSERT_TRUE(next.request(request(2, "close")));
}

// How often "TAG " occurs in `text`. Writers share the pipe, and a write larger than the pipe's
// atomic size may be split by another thread's write, which can cut a few lines apart.
std::size_t lines_tagged(const std::string& text, const std::string& tag) {
  const std::string start = tag + " ";
  std::size_t count = 0;
  for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    ++count;
  }
  return count;
}

TEST(Noise, MegabytesOnStandardOutputLeaveEveryReplyIntact) {
  ScratchDir dir;
  constexpr int BLOCKS = 40;
  constexpr std::size_t FRAMES = 256;
  constexpr std::size_t BURST_LINES = 1024;  // 64 KiB of 64-byte lines per burst
  struct Case {
    fs::path dll;
    std::string options;
    std::vector<std::string> main_tags;    // one burst at open and one per block, each
    std::vector<std::string> thread_tags;  // some bursts
  };
  const Case cases[] = {
      {TEST_PLUGIN,
       "params=0,spew=65536",
       {"plugin-noise-crt", "plugin-noise-win32"},
       {"plugin-noise-thread-crt", "plugin-noise-thread-win32"}},
      {TEST_PLUGINS / "test_plugin_ucrt.dll",
       "spew",
       {"plugin-ucrt-noise-stream", "plugin-ucrt-noise-write"},
       {"plugin-ucrt-noise-thread-stream", "plugin-ucrt-noise-thread-write"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.dll.filename().string());
    client::Worker worker = start_plugin_worker(c.options, case_log(dir, i));
    auto opened = open_plugin(worker, open_members(c.dll));
    ASSERT_TRUE(opened) << opened.error();
    // A ramp, so that a reply shifted by even one byte would not match.
    std::vector<float> input(FRAMES * 2);
    for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<float>(k) / 1024.0f;
    std::vector<std::uint8_t> bytes(input.size() * sizeof(float));
    std::memcpy(bytes.data(), input.data(), bytes.size());
    for (int block = 0; block < BLOCKS; ++block) {
      auto reply = worker.request(process_request(2 + block, FRAMES), bytes);
      ASSERT_TRUE(reply) << reply.error();
      const json::Value& result = member(reply->control, "result");
      EXPECT_EQ(member(result, "channels"), json::Value(std::uint64_t{2})) << text_of(*reply);
      EXPECT_EQ(member(result, "frames"), json::Value(std::uint64_t{FRAMES}));
      EXPECT_EQ(reply->payload, bytes);  // both plug-ins pass the input through at gain 1
    }
    auto closed = worker.request(request(99, "close"));
    ASSERT_TRUE(closed && member(closed->control, "ok") == json::Value(true));
    EXPECT_EQ(worker.wait(), (std::expected<int, std::string>(0)));
    std::string errors = worker.error_output();
    std::erase(errors, '\r');
    // All of it reached standard error, but for the odd line cut apart by another writer.
    const std::size_t written = (BLOCKS + 1) * BURST_LINES;
    for (const std::string& tag : c.main_tags) {
      EXPECT_LE(lines_tagged(errors, tag), written) << tag;
      EXPECT_GE(lines_tagged(errors, tag), written * 99 / 100) << tag;
    }
    for (const std::string& tag : c.thread_tags) EXPECT_GT(lines_tagged(errors, tag), 0u) << tag;
  }
}

TEST(HostCallback, ThreadsOfThePluginAskWhileItProcesses) {
  ScratchDir dir;
  client::Worker worker = start_plugin_worker("callback_threads=4", case_log(dir, 0));
  ASSERT_TRUE(open_plugin(worker, open_members(TEST_PLUGIN)));
  for (int block = 0; block < 200; ++block) {
    auto reply = worker.request(process_request(2 + block, 64), silence(64, 2));
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(member(reply->control, "ok"), json::Value(true)) << text_of(*reply);
  }
  ASSERT_TRUE(worker.request(request(999, "close")));
  expect_clean_exit(worker);
  // The threads ran from effStartProcess to effStopProcess; every answer was the documented one
  // (opcode 15 refused off the main thread).
  const auto lines = lines_starting(read_lines(case_log(dir, 0)), "callbacks ");
  ASSERT_EQ(lines.size(), 1u);
  long long calls = -1, wrong = -1;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "callbacks %lld %lld", &calls, &wrong), 2);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(wrong, 0);
}

TEST(EffectRecord, CountsChangedAfterOpenAreNotSeen) {
  ScratchDir dir;
  // Inside effOpen the record is changed to 1 input and 1 output.
  client::Worker worker = start_plugin_worker("open_io=1:1", case_log(dir, 0));
  auto opened = open_plugin(worker, open_members(TEST_PLUGIN));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(member(*opened, "inputs"), json::Value(std::uint64_t{2}));
  EXPECT_EQ(member(*opened, "outputs"), json::Value(std::uint64_t{2}));
  std::vector<float> input(128, 0.5f);
  std::vector<std::uint8_t> bytes(input.size() * sizeof(float));
  std::memcpy(bytes.data(), input.data(), bytes.size());
  auto reply = worker.request(process_request(2, 64), bytes);  // two channels, as at open
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(member(member(reply->control, "result"), "channels"), json::Value(std::uint64_t{2}));
  ASSERT_EQ(reply->payload.size(), 64u * 2 * sizeof(float));
  // The plug-in now writes only its one output; the second comes back silent.
  std::vector<float> output(128);
  std::memcpy(output.data(), reply->payload.data(), reply->payload.size());
  EXPECT_TRUE(std::all_of(output.begin(), output.begin() + 64, [](float x) { return x == 0.5f; }));
  EXPECT_TRUE(std::all_of(output.begin() + 64, output.end(), [](float x) { return x == 0.0f; }));
  EXPECT_EQ(lines_starting(read_lines(case_log(dir, 0)), "process "),
            std::vector<std::string>{"process 64 1 1 1 1"});
  ASSERT_TRUE(worker.request(request(3, "close")));
  expect_clean_exit(worker);
}

TEST(EffectRecord, ChunksWithoutDataOrWithAnAbsurdSizeFallBackToParameters) {
  ScratchDir dir;
  const std::string options[] = {"chunk=null:64", "chunk=huge"};
  for (std::size_t i = 0; i < std::size(options); ++i) {
    SCOPED_TRACE(options[i]);
    client::Worker worker = start_plugin_worker(options[i], case_log(dir, i));
    auto opened = open_plugin(worker, open_members(TEST_PLUGIN));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(member(*opened, "state_kind"), json::Value("chunk"));
    auto saved = worker.request(request(2, "save_state"));
    ASSERT_TRUE(saved) << saved.error();
    const json::Value& state = member(member(saved->control, "result"), "state");
    EXPECT_EQ(member(state, "kind"), json::Value("parameters")) << text_of(*saved);
    EXPECT_EQ(json::to_string(member(state, "values")), "[0.5,0.5]");
    ASSERT_TRUE(worker.request(request(3, "close")));
    expect_clean_exit(worker);
  }
}

}  // namespace
}  // namespace orvane::e2e
