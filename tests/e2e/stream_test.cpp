// Who reads the request stream: a controller that writes with blocking writes and reads nothing
// while it writes, as a simple script does, against the worker switching between reading the
// stream on its loop (requests one at a time) and on its reader thread (requests in flight).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "tests/e2e/harness.hpp"

extern char** environ;

namespace orvane::e2e {
namespace {

// The worker with plain blocking pipes; a watchdog kills it after `limit`, so that a worker and
// a controller blocked on each other end the test instead of hanging it.
class BlockingController {
 public:
  explicit BlockingController(std::chrono::seconds limit) {
    int to_worker[2];
    int from_worker[2];
    if (::pipe2(to_worker, O_CLOEXEC) != 0 || ::pipe2(from_worker, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_worker[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_worker[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string launcher = WINE_RUN;
    std::string worker = WORKER_EXE.string();
    char* argv[] = {launcher.data(), worker.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_worker[0]);
    ::close(from_worker[1]);
    requests_ = to_worker[1];
    replies_ = from_worker[0];
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << launcher;
      pid_ = 0;
      return;
    }
    watchdog_ = std::jthread([this, limit](std::stop_token stop) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!stop.stop_requested()) {
        timed_out_ = true;
        ::kill(pid_, SIGKILL);
      }
    });
  }

  ~BlockingController() {
    if (requests_ >= 0) ::close(requests_);
    watchdog_.request_stop();
    if (watchdog_.joinable()) watchdog_.join();
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (replies_ >= 0) ::close(replies_);
  }

  bool timed_out() const { return timed_out_; }

  bool write_frame(const json::Value& control, std::span<const std::uint8_t> payload = {}) {
    const std::vector<std::uint8_t> bytes = client::encode_frame(control, payload);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(requests_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<client::Frame> read_frame() {
    std::uint8_t header[8];
    if (!read_exact(header, sizeof header)) return std::nullopt;
    std::uint32_t control = 0;
    std::uint32_t payload = 0;
    for (int i = 0; i < 4; ++i) {
      control |= std::uint32_t{header[i]} << (8 * i);
      payload |= std::uint32_t{header[4 + i]} << (8 * i);
    }
    std::string text(control, '\0');
    client::Frame frame;
    frame.payload.resize(payload);
    if (!read_exact(reinterpret_cast<std::uint8_t*>(text.data()), control) ||
        !read_exact(frame.payload.data(), payload)) {
      return std::nullopt;
    }
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    frame.control = std::move(*parsed);
    return frame;
  }

 private:
  bool read_exact(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::read(replies_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  pid_t pid_ = 0;
  int requests_ = -1;
  int replies_ = -1;
  std::atomic<bool> timed_out_{false};
  std::jthread watchdog_;
};

std::vector<std::uint8_t> samples_of(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// Blocks of 8,192 stereo frames: each request and each reply is larger than a pipe's buffer.
// Two written back to back before either reply is read leave the controller blocked in the
// second until the worker has read it, while the worker's first reply waits for the
// controller: the worker must be reading while it writes. Before each pair come requests one at
// a time, long enough a stretch for the worker's loop to read them itself.
TEST(RequestStream, TwoLargeBlocksWrittenBeforeAnyReplyIsReadComeBack) {
  ::signal(SIGPIPE, SIG_IGN);
  constexpr std::uint64_t LARGE = 8192;
  constexpr std::uint64_t SMALL = 64;
  BlockingController controller(std::chrono::seconds(60));
  ASSERT_TRUE(controller.write_frame(
      request(1, "open", with(open_members(EXAMPLE_PLUGINS / "orvane_gain.dll"), "block_size",
                              json::Value(LARGE)))));
  auto opened = controller.read_frame();
  ASSERT_TRUE(opened);
  ASSERT_EQ(member(opened->control, "ok"), json::Value(true)) << text_of(*opened);

  std::vector<float> large(2 * LARGE);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<float>(i % 997) / 1024.0f;
  const std::vector<std::uint8_t> large_bytes = samples_of(large);
  const std::vector<std::uint8_t> small_bytes(2 * SMALL * sizeof(float), 0);
  std::uint64_t id = 2;
  auto process = [&](std::uint64_t frames) {
    return request(id++, "process", json::Object{{"frames", json::Value(frames)}});
  };
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 100; ++k) {
      const std::uint64_t expected = id;
      ASSERT_TRUE(controller.write_frame(process(SMALL), small_bytes));
      auto reply = controller.read_frame();
      ASSERT_TRUE(reply) << "round " << round << ", block " << k;
      ASSERT_EQ(member(reply->control, "id"), json::Value(expected));
    }
    const std::uint64_t first = id;
    ASSERT_TRUE(controller.write_frame(process(LARGE), large_bytes)) << "round " << round;
    ASSERT_TRUE(controller.write_frame(process(LARGE), large_bytes)) << "round " << round;
    for (std::uint64_t expected : {first, first + 1}) {
      auto reply = controller.read_frame();
      ASSERT_TRUE(reply) << "round " << round << (controller.timed_out() ? ": timed out" : "");
      ASSERT_EQ(member(reply->control, "id"), json::Value(expected)) << text_of(*reply);
      ASSERT_EQ(member(reply->control, "ok"), json::Value(true)) << text_of(*reply);
      // The gain at its defaults passes the block on unchanged.
      ASSERT_EQ(reply->payload.size(), large_bytes.size());
      std::vector<float> output(large.size());
      std::memcpy(output.data(), reply->payload.data(), reply->payload.size());
      for (std::size_t i = 0; i < large.size(); ++i) ASSERT_NEAR(output[i], large[i], 1e-6) << i;
    }
  }
  ASSERT_TRUE(controller.write_frame(request(id, "close")));
  auto closed = controller.read_frame();
  ASSERT_TRUE(closed);
  EXPECT_EQ(member(closed->control, "ok"), json::Value(true));
}

}  // namespace
}  // namespace orvane::e2e
