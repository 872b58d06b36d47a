// The native editor window, driven through "toggle_editor" and "hide_editor": the plug-in's
// editor calls and their order, the window's sizing, the idle cadence, a close by the user and
// the close at the end of the session, read back from the editor test plug-in's call log. The
// window is a real X window, so these tests need a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "tests/e2e/harness.hpp"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path EDITOR_PLUGIN = TEST_PLUGINS / "test_editor_plugin.dll";
const std::string OPENED = R"({"editor_open":true})";
const std::string CLOSED = R"({"editor_open":false})";
constexpr long long IDLE_INTERVAL_US = 15'000;
// The worker reads its clock, then calls; the plug-in stamps the call when it comes. A
// delay between the two in one call and not in the next (the worker switched out under load)
// brings the stamps closer than the interval the worker kept: 27 µs was seen. Calling on every
// pump would give far shorter gaps than this allows.
constexpr long long IDLE_STAMP_SLACK_US = 2'000;

#define REQUIRE_DISPLAY()                                                           \
  do {                                                                              \
    const char* display = std::getenv("DISPLAY");                                   \
    if (display == nullptr || *display == '\0') {                                   \
      GTEST_SKIP() << "the editor window needs an X display, and DISPLAY is unset"; \
    }                                                                               \
  } while (false)

fs::path log_path(const ScratchDir& dir, std::size_t i) {
  return dir.path() / ("case" + std::to_string(i) + ".log");
}

// A worker with `dll` opened, its plug-in configured by `options` and logging to `log`.
client::Worker open_worker(const std::string& options, const fs::path& log,
                           const fs::path& dll = EDITOR_PLUGIN) {
  client::Worker worker = start_plugin_worker(options, log);
  auto opened = open_plugin(worker, open_members(dll));
  EXPECT_TRUE(opened) << opened.error();
  return worker;
}

// The result of one request as text, or what went wrong instead.
std::string result_of(client::Worker& worker, std::uint64_t id, const char* op) {
  auto reply = worker.request(request(id, op));
  if (!reply) return "no reply: " + reply.error();
  if (member(reply->control, "ok") != json::Value(true)) return text_of(*reply);
  return json::to_string(member(reply->control, "result"));
}

struct EditorCall {
  int opcode;
  long long micros;  // the plug-in's monotonic clock
};

// The editor opcodes (13, 14, 15, 19) in the log, in their order.
std::vector<EditorCall> editor_calls(const std::vector<std::string>& lines) {
  std::vector<EditorCall> calls;
  for (const std::string& line : lines) {
    EditorCall call{};
    if (std::sscanf(line.c_str(), "dispatch %d %*d %*d %*s t=%lld", &call.opcode, &call.micros) ==
        2) {
      calls.push_back(call);
    }
  }
  return calls;
}

std::vector<int> opcodes(const std::vector<EditorCall>& calls) {
  std::vector<int> out;
  for (const EditorCall& call : calls) out.push_back(call.opcode);
  return out;
}

std::size_t count_of(const std::vector<EditorCall>& calls, int opcode) {
  return std::ranges::count(opcodes(calls), opcode);
}

struct Sizes {
  int client_width, client_height, window_width, window_height;
};

// The host window's sizes that the plug-in logged at its latest effEditIdle.
std::optional<Sizes> last_sizes(const std::vector<std::string>& lines) {
  auto found = lines_starting(lines, "client ");
  Sizes s{};
  if (found.empty() ||
      std::sscanf(found.back().c_str(), "client %d %d window %d %d", &s.client_width,
                  &s.client_height, &s.window_width, &s.window_height) != 4) {
    return std::nullopt;
  }
  return s;
}

// Reads the log until `done` holds for it (or 20 s have passed) and returns the last reading.
std::vector<std::string> wait_for(
    const fs::path& log, const std::function<bool(const std::vector<std::string>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> lines = read_lines(log);
  while (!done(lines) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    lines = read_lines(log);
  }
  return lines;
}

std::vector<std::string> wait_for_idles(const fs::path& log, std::size_t idles) {
  return wait_for(
      log, [idles](const auto& lines) { return count_of(editor_calls(lines), 19) >= idles; });
}

TEST(EditorRequests, AnswersWithoutAWindow) {
  ScratchDir dir;
  // No editor flag: the toggle is refused inside its result and the plug-in is not called.
  client::Worker plain = open_worker("flags=0", log_path(dir, 0), TEST_PLUGIN);
  EXPECT_EQ(result_of(plain, 2, "toggle_editor"),
            R"({"editor_error":"This VST2 plug-in has no native editor","editor_open":false})");
  EXPECT_EQ(result_of(plain, 3, "hide_editor"), CLOSED);
  // Hiding with no window open calls nothing, whatever the flags say.
  client::Worker with_editor = open_worker("", log_path(dir, 1));
  EXPECT_EQ(result_of(with_editor, 2, "hide_editor"), CLOSED);
  for (client::Worker* worker : {&plain, &with_editor}) expect_clean_exit(*worker);

  const auto plain_log = read_lines(log_path(dir, 0));
  for (const char* opcode : {"dispatch 13 ", "dispatch 14 ", "dispatch 15 ", "dispatch 19 "}) {
    EXPECT_TRUE(lines_starting(plain_log, opcode).empty()) << opcode;
  }
  EXPECT_TRUE(editor_calls(read_lines(log_path(dir, 1))).empty());
}

// Both toggles are sent before either reply is read, so the second is already waiting when the
// loop pumps the new window once: that one pump must give the plug-in its first idle at once.
TEST(EditorRequests, ToggleOpensThenClosesWithOneIdleBetween) {
  REQUIRE_DISPLAY();
  ScratchDir dir;
  client::Worker worker = open_worker("rect=320x200", log_path(dir, 0));
  ASSERT_TRUE(worker.send(request(2, "toggle_editor")));
  ASSERT_TRUE(worker.send(request(3, "toggle_editor")));
  for (const std::string& expected : {OPENED, CLOSED}) {
    auto reply = worker.receive();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(json::to_string(member(reply->control, "result")), expected);
  }
  EXPECT_EQ(result_of(worker, 4, "hide_editor"), CLOSED);
  expect_clean_exit(worker);
  EXPECT_EQ(opcodes(editor_calls(read_lines(log_path(dir, 0)))),
            (std::vector<int>{14, 13, 19, 15}));
}

TEST(EditorSizing, ClientAreaFollowsRequestsAndRectangle) {
  REQUIRE_DISPLAY();
  struct Case {
    std::string options;
    int width, height;  // expected client size; 0: the window keeps its 640 × 480 outer size
    std::vector<std::string> host;  // the size requests' results, in order
  };
  const std::vector<Case> cases = {
      {"size_open=800x600,rect=400x300", 800, 600, {"host 15 1"}},
      {"rect=400x300", 400, 300, {}},
      {"rect=none", 0, 0, {}},
      {"rect=0x0", 0, 0, {}},
      {"rect=8192x8192", 8192, 8192, {}},
      {"rect=400x300,size_idle=1024x768", 1024, 768, {"host 15 1"}},
      {"rect=400x300,size_twice=500x400:720x540", 720, 540, {"host 15 1", "host 15 1"}},
      {"rect=400x300,size_open=8193x600", 400, 300, {"host 15 0"}},
      {"rect=400x300,size_thread", 400, 300, {"host 15 0 thread"}},
  };
  ScratchDir dir;
  // All workers start at once; Wine's start-up is what takes the time.
  std::vector<client::Worker> workers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    workers.push_back(start_plugin_worker(cases[i].options, log_path(dir, i)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto opened = open_plugin(workers[i], open_members(EDITOR_PLUGIN));
    EXPECT_TRUE(opened) << opened.error();
    EXPECT_EQ(result_of(workers[i], 2, "toggle_editor"), OPENED) << cases[i].options;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].options);
    // Idle 1 may ask for a size, the next pump applies it, idle 2 sees it.
    const auto lines = wait_for_idles(log_path(dir, i), 3);
    EXPECT_EQ(lines_starting(lines, "host 15 "), cases[i].host);
    const auto sizes = last_sizes(lines);
    ASSERT_TRUE(sizes);
    if (cases[i].width == 0) {
      EXPECT_EQ(sizes->window_width, 640);
      EXPECT_EQ(sizes->window_height, 480);
      EXPECT_LT(sizes->client_width, 640);
      EXPECT_LT(sizes->client_height, 480);
    } else {
      EXPECT_EQ(sizes->client_width, cases[i].width);
      EXPECT_EQ(sizes->client_height, cases[i].height);
    }
    EXPECT_EQ(result_of(workers[i], 3, "toggle_editor"), CLOSED);
    expect_clean_exit(workers[i]);
  }
}

// While requests keep the loop pumping far more often than every 15 ms, the idle calls still
// come at most every 15 ms; with no requests at all they keep coming on the loop's own pumps.
// How many come in a given time depends on the machine's load, so each phase lasts until its
// idle calls have come (within a generous limit) rather than for a fixed time.
TEST(EditorIdle, AtMostEvery15msAndAlsoWithoutRequests) {
  REQUIRE_DISPLAY();
  ScratchDir dir;
  const fs::path log = log_path(dir, 0);
  client::Worker worker = open_worker("", log);
  EXPECT_EQ(result_of(worker, 2, "toggle_editor"), OPENED);
  constexpr std::size_t BUSY_IDLES = 10;
  constexpr std::size_t QUIET_IDLES = 5;
  std::uint64_t id = 3;
  std::size_t busy_idles = 0;
  std::uint64_t busy_requests = 0;
  for (const auto limit = std::chrono::steady_clock::now() + 20s;
       (busy_requests < 100 || busy_idles < BUSY_IDLES) && std::chrono::steady_clock::now() < limit;
       ++busy_requests) {
    ASSERT_EQ(result_of(worker, id++, "parameters"), R"({"parameters":[]})");
    if (busy_requests % 10 == 0) busy_idles = count_of(editor_calls(read_lines(log)), 19);
  }
  const std::size_t quiet_from = read_lines(log).size();
  const auto quiet_idles = [&](const std::vector<std::string>& lines) {
    const std::vector<std::string> quiet(lines.begin() + std::min(quiet_from, lines.size()),
                                         lines.end());
    return count_of(editor_calls(quiet), 19);
  };
  wait_for(log, [&](const auto& lines) { return quiet_idles(lines) >= QUIET_IDLES; });
  EXPECT_EQ(result_of(worker, id++, "toggle_editor"), CLOSED);
  expect_clean_exit(worker);

  const auto lines = read_lines(log);
  std::vector<long long> idles;
  for (const EditorCall& call : editor_calls(lines)) {
    if (call.opcode == 19) idles.push_back(call.micros);
  }
  // Requests answered far faster than the idle interval: the loop pumped many times per idle.
  EXPECT_GE(busy_requests, 100u);
  EXPECT_GE(idles.size(), BUSY_IDLES + QUIET_IDLES);
  for (std::size_t i = 1; i < idles.size(); ++i) {
    EXPECT_GE(idles[i] - idles[i - 1], IDLE_INTERVAL_US - IDLE_STAMP_SLACK_US) << "idle " << i;
  }
  EXPECT_GE(quiet_idles(lines), QUIET_IDLES);
}

// A close button click (SC_CLOSE, which becomes WM_CLOSE) and a window destroyed under the
// worker's feet: either way the pump closes the editor, effEditClose first and no idle after
// it, and the next toggle opens a fresh window with a fresh class registration.
TEST(EditorClose, ClosedFromOutsideThenToggleOpensAgain) {
  REQUIRE_DISPLAY();
  const std::string options[] = {"close_on_idle=2", "destroy_on_idle=2"};
  ScratchDir dir;
  for (std::size_t i = 0; i < std::size(options); ++i) {
    SCOPED_TRACE(options[i]);
    client::Worker worker = open_worker(options[i], log_path(dir, i));
    EXPECT_EQ(result_of(worker, 2, "toggle_editor"), OPENED);
    const auto closed = wait_for(
        log_path(dir, i), [](const auto& lines) { return count_of(editor_calls(lines), 15) == 1; });
    EXPECT_EQ(opcodes(editor_calls(closed)), (std::vector<int>{14, 13, 19, 19, 15}));
    EXPECT_EQ(result_of(worker, 3, "toggle_editor"), OPENED);
    EXPECT_EQ(result_of(worker, 4, "hide_editor"), CLOSED);
    expect_clean_exit(worker);
    const auto calls = opcodes(editor_calls(read_lines(log_path(dir, i))));
    ASSERT_GE(calls.size(), 8u);
    EXPECT_EQ(std::vector<int>(calls.begin(), calls.begin() + 7),
              (std::vector<int>{14, 13, 19, 19, 15, 14, 13}));
    EXPECT_EQ(calls.back(), 15);
  }
}

TEST(EditorClose, SessionEndClosesTheEditorBeforeThePlugin) {
  REQUIRE_DISPLAY();
  ScratchDir dir;
  for (const bool by_request : {true, false}) {
    SCOPED_TRACE(by_request ? "close" : "end of input");
    const fs::path log = log_path(dir, by_request);
    client::Worker worker = open_worker("", log);
    EXPECT_EQ(result_of(worker, 2, "toggle_editor"), OPENED);
    if (by_request) {
      auto reply = worker.request(request(3, "close"));
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(text_of(*reply), R"({"id":3,"ok":true,"result":{},"version":1})");
    }
    expect_clean_exit(worker);
    auto lines = lines_starting(read_lines(log), "dispatch ");
    ASSERT_GE(lines.size(), 4u);
    lines.erase(lines.begin(), lines.end() - 4);
    EXPECT_TRUE(lines[0].starts_with("dispatch 15 0 0 0 t=")) << lines[0];
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 1, lines.end()),
        (std::vector<std::string>{"dispatch 72 0 0 0", "dispatch 12 0 0 0", "dispatch 1 0 0 0"}));
  }
}

// A worker that imported user32.dll statically would have Wine load ucrtbase.dll before main,
// which then keeps the standard output handle that the reply stream claims.
TEST(EditorWorker, ImportsNoWindowingLibrary) {
  const std::string command =
      "x86_64-w64-mingw32-objdump -p '" + WORKER_EXE.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> imports;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string_view text(line);
    const std::size_t at = text.find("DLL Name: ");
    if (at != std::string_view::npos) {
      text.remove_prefix(at + 10);
      imports.emplace_back(text.substr(0, text.find_first_of("\r\n")));
    }
  }
  const int status = ::pclose(pipe);
  if (imports.empty() && status != 0) GTEST_SKIP() << "x86_64-w64-mingw32-objdump is not there";
  EXPECT_EQ(imports, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
}

}  // namespace
}  // namespace orvane::e2e
