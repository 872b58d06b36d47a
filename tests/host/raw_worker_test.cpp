// Raw worker access and the process and connection beneath it, against small POSIX stand-ins for
// the worker: shell scripts that echo their input, sleep, write to standard error or exit with a
// code.
#include "host/testing/raw_worker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>

#include "core/frame.hpp"

namespace orvane::host::test_support {
namespace {

using namespace std::chrono_literals;

json::Value number(std::uint64_t value) { return json::Value(value); }

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(WindowsPath, MapsUnixPathsOntoDriveZ) {
  const std::string cwd = std::filesystem::current_path().string();
  std::string cwd_windows = "Z:" + cwd;
  std::ranges::replace(cwd_windows, '/', '\\');
  const struct {
    std::string unix_path;
    std::string expected;
  } cases[] = {
      {"/tmp/a b/x.dll", "Z:\\tmp\\a b\\x.dll"},
      {"/", "Z:\\"},
      {"/tmp/plugins/", "Z:\\tmp\\plugins\\"},
      {"/tmp//a/./b/../c.dll", "Z:\\tmp\\a\\c.dll"},
      {"x.dll", cwd_windows + "\\x.dll"},
      {"./sub/../y y.dll", cwd_windows + "\\y y.dll"},
      // Already Windows paths: kept as they are.
      {"C:\\Plugins\\x.dll", "C:\\Plugins\\x.dll"},
      {"d:/x.dll", "d:/x.dll"},
      {"\\\\server\\share\\x.dll", "\\\\server\\share\\x.dll"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_path(c.unix_path), c.expected) << c.unix_path;
}

TEST(EncodeFrame, WritesLittleEndianHeaderThenControlThenPayload) {
  json::Object close{{"id", number(1)}, {"op", "close"}, {"version", number(1)}};
  std::vector<std::uint8_t> expected{0x21, 0, 0, 0, 0, 0, 0, 0};
  for (char c : std::string_view(R"({"id":1,"op":"close","version":1})")) expected.push_back(c);
  EXPECT_EQ(encode_frame(close), expected);

  std::vector<std::uint8_t> payload(0x10203, 0xAB);
  auto frame = encode_frame(json::Object{{"a", number(1)}}, payload);
  ASSERT_EQ(frame.size(), 8 + 7 + payload.size());
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 8),
            (std::vector<std::uint8_t>{7, 0, 0, 0, 0x03, 0x02, 0x01, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 15, frame.end()), payload);
}

class WorkerProcess : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path() / "orvane-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Writes an executable shell script and returns its path.
  std::string script(std::string_view name, std::string_view body) {
    std::filesystem::path path = directory_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::expected<RawWorker, std::string> start(std::string_view body,
                                              std::chrono::microseconds reply_spin = {}) {
    Launch options;
    options.worker = script("worker.sh", body);
    return RawWorker::start(options, reply_spin);
  }

  std::filesystem::path directory_;
};

TEST_F(WorkerProcess, EchoedFramesComeBackWhole) {
  auto worker = start("exec cat");
  ASSERT_TRUE(worker) << worker.error();
  json::Object control{{"id", number(7)}, {"op", "process"}, {"version", number(1)}};
  std::vector<std::uint8_t> all_bytes(256);
  std::iota(all_bytes.begin(), all_bytes.end(), 0);

  auto reply = worker->request(control, all_bytes);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->control, json::Value(control));
  EXPECT_EQ(reply->payload, all_bytes);

  // Several frames in one write: the bytes read ahead of the first stay for the next ones.
  std::vector<std::uint8_t> stream;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    auto frame = encode_frame(json::Object{{"id", number(id)}}, std::vector<std::uint8_t>(id, 9));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(worker->send_raw(stream));
  for (std::uint64_t id = 1; id <= 3; ++id) {
    auto frame = worker->receive();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->control, json::Value(json::Object{{"id", number(id)}}));
    EXPECT_EQ(frame->payload, std::vector<std::uint8_t>(id, 9));
  }

  worker->close_input();
  auto end = worker->receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "end of replies");
  EXPECT_EQ(worker->wait(), 0);
}

TEST_F(WorkerProcess, OneThreadKeepsFramesLargerThanThePipesInFlight) {
  auto worker = start("exec cat");
  ASSERT_TRUE(worker) << worker.error();
  std::vector<std::uint8_t> payload(orvane::MAX_PAYLOAD_BYTES);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  json::Object control{{"pad", std::string(200'000, 'x')}};
  // cat answers while the frames are still being written: each is larger than both pipes
  // together, so the sends only finish because replies are read into memory meanwhile.
  ASSERT_TRUE(worker->send(control, payload));
  ASSERT_TRUE(worker->send(json::Object{{"second", true}}, payload));
  auto first = worker->receive();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->control, json::Value(control));
  EXPECT_EQ(first->payload, payload);
  auto second = worker->receive();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->control, json::Value(json::Object{{"second", true}}));
  EXPECT_EQ(second->payload, payload);
}

TEST_F(WorkerProcess, MalformedRepliesAreRefused) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string error_start;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, "Invalid VST2 worker reply size"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "Invalid VST2 worker reply size"},
      {{2, 0, 0, 0, 0x01, 0x00, 0x10, 0}, "Invalid VST2 worker reply size"},
      {{2, 0, 0, 0, 0, 0, 0, 0, '[', ']'}, "VST2 worker reply control must be an object"},
      {{2, 0, 0, 0, 0, 0, 0, 0, '{', '{'}, "Invalid VST2 worker reply control: "},
  };
  for (const auto& c : cases) {
    auto worker = start("exec cat");
    ASSERT_TRUE(worker) << worker.error();
    ASSERT_TRUE(worker->send_raw(c.bytes));
    // Input stays open: a reader that trusted the header would allocate and wait for the rest
    // (4 GiB of it in the first case) instead of failing.
    auto reply = worker->receive(5s);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
  }
}

TEST_F(WorkerProcess, StreamEndingInsideAFrameIsAnErrorNotTheEnd) {
  auto frame = encode_frame(json::Object{{"id", number(1)}}, bytes_of("payload"));
  for (std::size_t cut : {std::size_t{3}, std::size_t{8}, std::size_t{12}, frame.size() - 1}) {
    auto worker = start("exec cat");
    ASSERT_TRUE(worker) << worker.error();
    ASSERT_TRUE(worker->send_raw(std::span(frame).first(cut)));
    worker->close_input();
    auto reply = worker->receive();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "reply stream ended inside a frame") << "cut at " << cut;
  }
}

// A wait that polls before it sleeps: replies that come during the polling, after it, and none
// before the deadline, which the polling never outlasts.
TEST_F(WorkerProcess, PolledWaitsSeeRepliesAndKeepTheirDeadline) {
  const struct {
    std::chrono::microseconds spin;
    const char* body;
    std::chrono::milliseconds deadline;
    bool replies;
  } cases[] = {
      {1ms, "exec cat", 20s, true},
      {1ms, "sleep 0.1; exec cat", 20s, true},  // after the polling
      {10s, "exec cat", 20s, true},
      {10s, "exec sleep 5", 200ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto worker = start(c.body, c.spin);
    ASSERT_TRUE(worker) << worker.error();
    const json::Object control{{"id", number(3)}};
    const auto begun = std::chrono::steady_clock::now();
    auto reply = worker->request(control, bytes_of("abc"), c.deadline);
    const auto took = std::chrono::steady_clock::now() - begun;
    if (c.replies) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->payload, bytes_of("abc"));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().starts_with("timeout")) << reply.error();
      EXPECT_LT(took, 3s);
    }
  }
}

TEST_F(WorkerProcess, TimeoutKillsTheWorker) {
  auto worker = start("exec sleep 5");
  ASSERT_TRUE(worker) << worker.error();
  auto reply = worker->receive(200ms);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("timeout")) << reply.error();
  auto exit = worker->wait();
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error(), "worker ended by signal 9");
  EXPECT_NE(::kill(worker->pid(), 0), 0);
}

TEST_F(WorkerProcess, WaitTimeoutKillsTheWorker) {
  auto worker = start("exec sleep 5");
  ASSERT_TRUE(worker) << worker.error();
  auto exit = worker->wait(100ms);
  ASSERT_FALSE(exit);
  EXPECT_TRUE(exit.error().starts_with("timeout")) << exit.error();
  EXPECT_EQ(worker->wait().error(), "worker ended by signal 9");
}

TEST_F(WorkerProcess, StandardErrorIsCapturedWhileTheWorkerRuns) {
  auto worker = start("echo err >&2; exec cat");
  ASSERT_TRUE(worker) << worker.error();
  // A round trip through cat after the echo proves the worker never blocked on standard error.
  ASSERT_TRUE(worker->request(json::Object{}));
  worker->close_input();
  ASSERT_EQ(worker->wait(), 0);
  EXPECT_EQ(worker->error_output(), "err\n");
}

TEST_F(WorkerProcess, WaitReturnsWhileAChildOfTheWorkerHoldsItsStreams) {
  // Wine's services can outlive the worker and keep its standard error open, as this sleep does.
  auto pid_file = directory_ / "grandchild.pid";
  auto worker = start("sleep 600 & echo $! > '" + pid_file.string() + "'; echo err >&2");
  ASSERT_TRUE(worker) << worker.error();
  EXPECT_EQ(worker->wait(), 0);
  EXPECT_EQ(worker->error_output(), "err\n");
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

TEST_F(WorkerProcess, ChildStartsWithDefaultSignalHandling) {
  // A controller that ignores SIGPIPE and blocks a signal passes neither on to the worker.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto worker = start("exec grep -E '^Sig(Blk|Ign)' /proc/self/status >&2");
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(worker) << worker.error();
  ASSERT_EQ(worker->wait(), 0);
  std::istringstream lines(worker->error_output());
  std::string name;
  std::string mask;
  int masks_seen = 0;
  while (lines >> name >> mask) {
    std::uint64_t bits = std::stoull(mask, nullptr, 16);
    if (name == "SigBlk:") {
      EXPECT_EQ(bits, 0u);
    } else if (name == "SigIgn:") {
      EXPECT_EQ(bits & (std::uint64_t{1} << (SIGPIPE - 1)), 0u);
    }
    ++masks_seen;
  }
  EXPECT_EQ(masks_seen, 2) << worker->error_output();
}

TEST_F(WorkerProcess, ExitCodesAreReported) {
  for (int code : {0, 3, 255}) {
    auto worker = start("exit " + std::to_string(code));
    ASSERT_TRUE(worker) << worker.error();
    EXPECT_EQ(worker->wait(), code);
  }
}

// A start that ends with exit code 1 before its first reply and says nothing is started once
// more and sent everything again when asked for; any other early end is the test's to see.
TEST_F(WorkerProcess, ASilentStartIsStartedAgainOnlyWhenAsked) {
  const std::filesystem::path starts = directory_ / "starts";
  // Counts its starts; fails the first $FAILS of them as asked, then echoes its input.
  const std::string body =
      "n=$(cat \"$STARTS\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$STARTS\"\n"
      "if [ \"$n\" -lt \"$FAILS\" ]; then [ -n \"$SAY\" ] && echo \"$SAY\" >&2; exit 1; fi\n"
      "exec cat";
  struct Case {
    SilentStart silent_start;
    const char* fails;
    const char* say;
    bool replied;
    int starts;
  };
  const Case cases[] = {
      {SilentStart::start_again, "0", "", true, 1},
      {SilentStart::start_again, "1", "", true, 2},
      {SilentStart::start_again, "2", "", false, 2},  // started again once only
      {SilentStart::start_again, "1", "it said why", false, 1},
      {SilentStart::report, "1", "", false, 1},
  };
  const json::Value control = json::Object{{"id", json::Value(std::uint64_t{1})}};
  const std::vector<std::uint8_t> payload{1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fails) + " failing, saying '" + c.say + "'" +
                 (c.silent_start == SilentStart::start_again ? ", started again" : ""));
    std::filesystem::remove(starts);
    Launch options;
    options.worker = script("starts.sh", body);
    options.environment = {{"STARTS", starts.string()}, {"FAILS", c.fails}, {"SAY", c.say}};
    auto worker = RawWorker::start(options, 0us, c.silent_start);
    ASSERT_TRUE(worker) << worker.error();
    // Two frames before the first reply: both go to the new start.
    (void)worker->send(control, payload);
    (void)worker->send(control);
    auto first = worker->receive(10s);
    EXPECT_EQ(first.has_value(), c.replied) << (first ? "" : first.error());
    if (first) {
      EXPECT_EQ(first->control, control);
      EXPECT_EQ(first->payload, payload);
      auto second = worker->receive(10s);
      ASSERT_TRUE(second) << second.error();
      EXPECT_TRUE(second->payload.empty());
    }
    std::ifstream count(starts);
    int counted = 0;
    count >> counted;
    EXPECT_EQ(counted, c.starts);
  }
}

TEST_F(WorkerProcess, LauncherPrefixAndEnvironmentReachTheChild) {
  Launch options;
  options.launcher = {"/bin/sh", "-e"};
  options.environment = {{"ORVANE_HOST_TEST", "given value"}, {"HOME", "/replaced"}};
  options.worker = script("plain.sh", R"(printf '%s|%s|%s' "$0" "$ORVANE_HOST_TEST" "$HOME" >&2)");
  ::chmod(options.worker.c_str(), 0644);  // only the launcher runs it
  auto worker = RawWorker::start(options);
  ASSERT_TRUE(worker) << worker.error();
  ASSERT_EQ(worker->wait(), 0);
  EXPECT_EQ(worker->error_output(), options.worker + "|given value|/replaced");
}

TEST_F(WorkerProcess, ProcessGroupAndSessionOnRequest) {
  struct Case {
    ProcessGroup group;
    bool own_group;
    bool own_session;
  };
  const Case cases[] = {{ProcessGroup::inherit, false, false},
                        {ProcessGroup::new_group, true, false},
                        {ProcessGroup::new_session, true, true}};
  for (const Case& c : cases) {
    // Fields 5 and 6 of /proc/self/stat are the process group and the session.
    Launch options{.worker = script("ids.sh",
                                    "read -r pid comm state ppid group session rest "
                                    "</proc/self/stat; echo $pid $group $session >&2"),
                   .group = c.group};
    auto worker = RawWorker::start(options);
    ASSERT_TRUE(worker) << worker.error();
    ASSERT_EQ(worker->wait(), 0);
    long pid = 0, group = 0, session = 0;
    std::istringstream(worker->error_output()) >> pid >> group >> session;
    EXPECT_EQ(pid, worker->pid());
    EXPECT_EQ(group, c.own_group ? pid : ::getpgrp()) << static_cast<int>(c.group);
    EXPECT_EQ(session, c.own_session ? pid : ::getsid(0)) << static_cast<int>(c.group);
  }
}

TEST_F(WorkerProcess, NoOtherDescriptorsAreInherited) {
  // Only 0, 1 and 2 may reach the child, even from a descriptor opened without O_CLOEXEC; ls of
  // its own fd directory also lists the descriptor of the directory being read.
  int unguarded = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(unguarded, 0);
  auto worker = start("ls /proc/self/fd >&2");
  ::close(unguarded);
  ASSERT_TRUE(worker) << worker.error();
  ASSERT_EQ(worker->wait(), 0);
  EXPECT_EQ(worker->error_output(), "0\n1\n2\n3\n");
}

TEST_F(WorkerProcess, FailuresToStartOrWriteAreErrorsNotCrashes) {
  Launch options;
  options.worker = directory_ / "missing";
  auto missing = RawWorker::start(options);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Start worker ")) << missing.error();

  auto worker = start("exit 0");
  ASSERT_TRUE(worker) << worker.error();
  ASSERT_EQ(worker->wait(), 0);
  // The reader is gone. SIGPIPE keeps its default action in this process, which would end it if
  // the write raised one; none may be left pending either.
  struct sigaction action {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &action), 0);
  ASSERT_EQ(action.sa_handler, SIG_DFL);
  auto sent = worker->send(json::Object{}, std::vector<std::uint8_t>(1 << 17));
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("(os error 32)"), std::string::npos) << sent.error();
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  EXPECT_EQ(worker->receive().error(), "end of replies");
  EXPECT_EQ(worker->send(json::Object{}).error(), "worker input is closed");
}

}  // namespace
}  // namespace orvane::host::test_support
