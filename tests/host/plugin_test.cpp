// The typed API against a fake worker (fake_worker.cpp): blocks in flight, replies it must
// refuse, a worker that dies, stalls or refuses, and what a failed Plugin answers afterwards.
#include "host/plugin.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <vector>

namespace orvane::host {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t FRAMES = 64;

Options fake(const std::string& mode) {
  return Options{.launch = Launch{.worker = ORVANE_FAKE_WORKER_EXE,
                                  .environment = {{"ORVANE_FAKE_WORKER", mode}}},
                 .open_timeout = 10s,
                 .request_timeout = 2s,
                 .exit_timeout = 2s};
}

std::expected<Plugin, Error> open_fake(const std::string& mode) {
  return Plugin::open("/tmp/fake.dll", 48000, FRAMES, fake(mode));
}

// Two planes of a block whose samples tell the block apart.
struct Planes {
  explicit Planes(float base) {
    for (std::size_t i = 0; i < FRAMES; ++i) {
      left[i] = base + static_cast<float>(i);
      right[i] = -base - static_cast<float>(i);
    }
  }
  std::array<float, FRAMES> left{};
  std::array<float, FRAMES> right{};
  std::array<const float*, 2> in() const { return {left.data(), right.data()}; }
  std::array<float*, 2> out() { return {left.data(), right.data()}; }
};

TEST(PluginFake, PipelinedBlocksComeBackInOrderWithTheirIds) {
  auto plugin = open_fake("");
  ASSERT_TRUE(plugin) << plugin.error().text();
  EXPECT_EQ(plugin->description().outputs, 2u);
  EXPECT_EQ(plugin->description().parameters.at(0).name, "Gain");

  std::vector<Planes> sent;
  for (int i = 0; i < 8; ++i) sent.emplace_back(1000.0f * static_cast<float>(i));
  std::vector<std::uint64_t> tickets;
  Planes received(0);
  // Up to three blocks in flight, collected oldest first.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto in = sent[i].in();
    auto ticket = plugin->submit_process(Block{.inputs = in, .frames = FRAMES});
    ASSERT_TRUE(ticket) << ticket.error().text();
    tickets.push_back(*ticket);
    if (plugin->in_flight() < 3 && i + 1 < sent.size()) continue;
    while (plugin->in_flight() > (i + 1 < sent.size() ? 2u : 0u)) {
      const std::size_t index = tickets.size() - plugin->in_flight();
      auto out = received.out();
      auto block = plugin->collect(out);
      ASSERT_TRUE(block) << block.error().text();
      EXPECT_EQ(block->id, tickets[index]);
      EXPECT_EQ(received.left, sent[index].left);
      EXPECT_EQ(received.right, sent[index].right);
    }
  }
  EXPECT_TRUE(plugin->close());
  EXPECT_EQ(plugin->exited().value_or(Exit{}).code, 0);
}

TEST(PluginFake, EventLoopWaitsOnTheWaitableAndTakesRepliesWithoutBlocking) {
  auto plugin = open_fake("");
  ASSERT_TRUE(plugin) << plugin.error().text();
  Planes block(5), result(0);
  const auto in = block.in();
  ASSERT_TRUE(plugin->submit_process(Block{.inputs = in, .frames = FRAMES}));
  std::optional<Processed> done;
  for (int round = 0; round < 100 && !done; ++round) {
    pollfd ready{plugin->waitable(), POLLIN, 0};
    ASSERT_GE(::poll(&ready, 1, 1000), 0);
    auto out = result.out();
    auto taken = plugin->try_collect(out);
    ASSERT_TRUE(taken) << taken.error().text();
    done = *taken;
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(result.left, block.left);
  EXPECT_EQ(plugin->in_flight(), 0u);
}

TEST(PluginFake, FaultsEndTheWorkerWithTheirKind) {
  struct Case {
    const char* mode;
    ErrorKind kind;
    const char* op;
    int exit_code;  // of a tool that reports the error
  };
  const Case cases[] = {
      {"wrong_id", ErrorKind::protocol, "process", EXIT_ENDED},
      {"die_mid_block", ErrorKind::ended, "process", EXIT_ENDED},
      {"stall", ErrorKind::timed_out, "process", EXIT_TIMED_OUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto plugin = open_fake(c.mode);
    ASSERT_TRUE(plugin) << plugin.error().text();
    Planes block(1), result(0);
    auto out = result.out();
    auto processed = plugin->process(block.in(), out, FRAMES);
    ASSERT_FALSE(processed);
    const Error& error = processed.error();
    EXPECT_EQ(error.kind, c.kind) << error.text();
    EXPECT_EQ(error.op, c.op);
    EXPECT_EQ(exit_code(error), c.exit_code);
    // Every fault leaves a worker that has ended; the library killed the ones still running.
    ASSERT_TRUE(error.exit) << error.text();
    EXPECT_EQ(error.exit->signal, 9) << error.exit->text();
    EXPECT_TRUE(plugin->exited());
    // The Plugin is spent: further calls are refused before anything is sent.
    auto again = plugin->parameters();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::usage);
  }
}

TEST(PluginFake, DeadlineAndStandardErrorTailComeWithTheError) {
  auto stalled = open_fake("stall");
  ASSERT_TRUE(stalled);
  Planes block(1), result(0);
  auto out = result.out();
  auto timed_out = stalled->process(block.in(), out, FRAMES);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().deadline, 2s);
  EXPECT_EQ(timed_out.error().text(),
            "process timed out after 2000 ms; worker killed "
            "(worker ended with signal 9)");

  auto dying = open_fake("die_mid_block");
  ASSERT_TRUE(dying);
  auto ended = dying->process(block.in(), out, FRAMES);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "reply stream ended inside a frame");
  EXPECT_EQ(ended.error().error_output, "fake worker: dying inside a block\n");

  // 200 KiB of standard error: the last 64 KiB are kept, ending with the last line.
  auto noisy = open_fake("noisy_death");
  ASSERT_FALSE(noisy);
  EXPECT_EQ(noisy.error().kind, ErrorKind::ended);
  EXPECT_EQ(noisy.error().exit->code, 3);
  EXPECT_EQ(noisy.error().error_output.size(), 64u * 1024);
  EXPECT_TRUE(noisy.error().error_output.ends_with("noise line 19999\n"));
}

TEST(PluginFake, OpenFailures) {
  struct Case {
    const char* mode;
    ErrorKind kind;
    std::string message;
    int exit_code;
  };
  const Case cases[] = {
      {"refuse_open", ErrorKind::refused, "Expected a Windows VST2 DLL", EXIT_FAILED},
      {"bad_description", ErrorKind::protocol, "description has no usable \"outputs\"", EXIT_ENDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto plugin = open_fake(c.mode);
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error().kind, c.kind);
    EXPECT_EQ(plugin.error().op, "open");
    EXPECT_EQ(plugin.error().message, c.message);
    EXPECT_EQ(exit_code(plugin.error()), c.exit_code);
  }
  // A refused open lets the worker stop by itself: its own exit code and stop line.
  auto refused = open_fake("refuse_open");
  EXPECT_EQ(refused.error().exit->code, 1);
  EXPECT_EQ(refused.error().error_output, "Orvane VST2 worker: Expected a Windows VST2 DLL\n");

  Options missing = fake("");
  missing.launch->worker = "/nonexistent/orvane-vst2-worker.exe";
  auto launch = Plugin::open("/tmp/fake.dll", 48000, FRAMES, missing);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().kind, ErrorKind::launch);
  EXPECT_EQ(exit_code(launch.error()), EXIT_LAUNCH);
}

// A start that never became a worker (exit code 1, no reply, nothing on standard error: what
// the Wine loader does now and then) is tried once more; any other early end is not.
TEST(PluginFake, AStartThatNeverBecameAWorkerIsTriedOnceMore) {
  std::string folder = std::filesystem::temp_directory_path() / "orvane-start-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string starts = folder + "/starts";
  // Counts its starts; fails the first $FAILS of them as asked, then runs the worker.
  const std::string script =
      "n=$(cat \"$STARTS\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$STARTS\"; "
      "if [ \"$n\" -lt \"$FAILS\" ]; then [ -n \"$SAY\" ] && echo \"$SAY\" >&2; exit 1; fi; "
      "exec \"$0\"";
  struct Case {
    const char* fails;
    const char* say;  // written to standard error by a failing start
    bool opens;
    int starts;
  };
  const Case cases[] = {
      {"0", "", true, 1},
      {"1", "", true, 2},
      {"2", "", false, 2},                    // tried once more only
      {"1", "wine: some failure", false, 1},  // said why: not tried again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fails) + " failing, saying '" + c.say + "'");
    std::filesystem::remove(starts);
    Options options = fake("");
    options.launch->launcher = {"/bin/sh", "-c", script};
    options.launch->environment.insert(options.launch->environment.end(),
                                       {{"STARTS", starts}, {"FAILS", c.fails}, {"SAY", c.say}});
    auto plugin = Plugin::open("/tmp/fake.dll", 48000, FRAMES, options);
    EXPECT_EQ(static_cast<bool>(plugin), c.opens);
    if (!plugin) {
      EXPECT_EQ(plugin.error().kind, ErrorKind::ended);
      EXPECT_EQ(plugin.error().exit->code, 1);
      EXPECT_EQ(plugin.error().error_output, c.say[0] ? std::string(c.say) + "\n" : "");
    }
    std::ifstream count(starts);
    int counted = 0;
    count >> counted;
    EXPECT_EQ(counted, c.starts);
  }
  std::filesystem::remove_all(folder);
}

TEST(PluginFake, MisuseIsRefusedBeforeSendingAndLeavesThePluginOpen) {
  auto plugin = open_fake("");
  ASSERT_TRUE(plugin);
  Planes block(1), result(0);
  const auto in = block.in();
  std::array<float*, 1> one_output{result.left.data()};
  auto out = result.out();
  const std::array<const float*, 2> null_plane{block.left.data(), nullptr};
  const std::array<std::expected<Processed, Error>, 5> misuses{
      plugin->process(std::span(in).first(1), out, FRAMES),
      plugin->process(null_plane, out, FRAMES),
      plugin->process(in, one_output, FRAMES),
      plugin->process(in, out, FRAMES + 1),
      plugin->collect(out),  // nothing in flight
  };
  for (const auto& misuse : misuses) {
    ASSERT_FALSE(misuse);
    EXPECT_EQ(misuse.error().kind, ErrorKind::usage) << misuse.error().text();
  }
  ASSERT_TRUE(plugin->submit_process(Block{.inputs = in, .frames = FRAMES}));
  auto blocked = plugin->save_state();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::usage);
  ASSERT_TRUE(plugin->collect(out));
  EXPECT_EQ(result.left, block.left);
  EXPECT_TRUE(plugin->close());
  auto closed = plugin->parameters();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "the plug-in is closed");
}

// A worker that does not exit never holds up the caller for the exit timeout: a refusal waits a
// short grace and then kills it, and dropping a Plugin leaves the wait to a thread of its own.
TEST(PluginFake, AWorkerThatLingersNeverHoldsUpTheCaller) {
  Options options = fake("refuse_open_linger");
  options.exit_timeout = 10s;
  auto start = std::chrono::steady_clock::now();
  auto refused = Plugin::open("/tmp/fake.dll", 48000, FRAMES, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(refused.error().exit);
  EXPECT_EQ(refused.error().exit->signal, 9);

  options = fake("linger");
  options.exit_timeout = 3s;  // the program's end waits for the reaper, and so for this
  auto plugin = Plugin::open("/tmp/fake.dll", 48000, FRAMES, options);
  ASSERT_TRUE(plugin) << plugin.error().text();
  start = std::chrono::steady_clock::now();
  plugin = std::unexpected(Error{});  // drops the Plugin, whose worker ignores its end of input
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace orvane::host
