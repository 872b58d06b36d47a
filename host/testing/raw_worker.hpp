// Raw access to a worker process, for tests and benchmarks only: frames are written without
// limit checks, arbitrary bytes can be sent, either pipe can be closed at any point, and
// replies come back as parsed frames without any envelope check. Built on the host library's
// own process and connection, so writes and reads make progress together: a single thread can
// send frames larger than both pipes while the worker answers. Not thread-safe: one thread
// drives one RawWorker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "host/launch.hpp"

namespace orvane::host::test_support {

struct Frame {
  json::Value control = {};
  std::vector<std::uint8_t> payload = {};
};

// What a worker that ends with exit code 1, no reply and nothing on standard error gets. Under
// Wine about one start in several thousand never becomes a worker (docs/robustness.md): the
// loader gives up before any Windows code runs, and the worker itself never ends so without its
// stop line. Plugin::open starts such a worker again; tests of the worker do the same, so that
// they see the worker and not the loader.
enum class SilentStart {
  report,       // the end is the test's to see
  start_again,  // started once more, and given again everything sent before the first reply
};

class RawWorker {
 public:
  // `reply_spin` as in Options: how long a wait for a reply polls before it sleeps.
  static std::expected<RawWorker, std::string> start(
      const Launch& launch, std::chrono::microseconds reply_spin = std::chrono::microseconds{0},
      SilentStart silent_start = SilentStart::report);

  RawWorker(RawWorker&&) noexcept;
  RawWorker& operator=(RawWorker&&) noexcept;
  // Kills a worker that still runs and reaps it.
  ~RawWorker();

  // Writes one frame, with no limit checks, reading replies meanwhile.
  std::expected<void, std::string> send(const json::Value& control,
                                        std::span<const std::uint8_t> payload = {});
  // Writes arbitrary bytes to the worker's standard input.
  std::expected<void, std::string> send_raw(std::span<const std::uint8_t> bytes);
  // Reads one reply frame; the deadline covers the whole frame. On timeout the worker is killed
  // and the error starts with "timeout". A clean end of the stream before any header byte gives
  // "end of replies", an end inside a frame "reply stream ended inside a frame".
  std::expected<Frame, std::string> receive(
      std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // send, then receive.
  std::expected<Frame, std::string> request(
      const json::Value& control, std::span<const std::uint8_t> payload = {},
      std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // Closes the worker's standard input (also mid-frame, after send_raw).
  void close_input();
  // Closes the read end of the worker's standard output.
  void close_replies();

  // Waits for the process to end and returns its exit code (the low 8 bits). A timeout kills the
  // worker and is an error ("timeout ..."), as is an end by a signal ("worker ended by signal N").
  std::expected<int, std::string> wait(
      std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // Everything the worker has written to standard error so far (up to 1 MiB, the tail);
  // complete once wait succeeded.
  std::string error_output() const;
  // The system's process id.
  std::int64_t pid() const;

 private:
  struct State;
  explicit RawWorker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Encodes one frame: the 8-byte header, the compact control text, the payload.
std::vector<std::uint8_t> encode_frame(const json::Value& control,
                                       std::span<const std::uint8_t> payload = {});

}  // namespace orvane::host::test_support

// The names the end-to-end tests and benchmarks were first written against.
namespace orvane::client {
using Worker = host::test_support::RawWorker;
using host::test_support::SilentStart;
using Frame = host::test_support::Frame;
using LaunchOptions = host::Launch;
using host::split_command;
using host::windows_path;
using host::test_support::encode_frame;
}  // namespace orvane::client
