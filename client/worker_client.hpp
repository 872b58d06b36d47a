// Controller side of the worker protocol: starts one worker process with its standard streams
// on pipes and exchanges frames with it. Runs natively on a POSIX system; a Windows worker is
// started through a launcher such as the wine64 loader.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/frame.hpp"
#include "core/json.hpp"

namespace orvane::client {

struct Frame {
  json::Value control;
  std::vector<std::uint8_t> payload;
};

struct LaunchOptions {
  // Argument vector prefix placed before the worker path, e.g. {"wine64"}; empty runs the worker
  // itself. The first element is looked up on PATH when it has no slash.
  std::vector<std::string> launcher;
  // Path of the worker executable (a Unix path).
  std::string worker;
  // Added to the inherited environment; an entry here replaces an inherited one of the same name.
  std::vector<std::pair<std::string, std::string>> environment;
};

// One running worker process. Move-only; destroying a Worker whose process still runs kills it
// with SIGKILL and reaps it. Not thread-safe, except that one thread may send (send, send_raw,
// close_input) while another receives: the two directions share no state.
class Worker {
 public:
  static std::expected<Worker, std::string> start(const LaunchOptions& options);

  Worker(Worker&&) noexcept;
  Worker& operator=(Worker&&) noexcept;
  ~Worker();

  // Writes one frame. No limit checks: tests use this to send frames the worker must refuse.
  std::expected<void, std::string> send(const json::Value& control,
                                        std::span<const std::uint8_t> payload = {});
  // Writes arbitrary bytes to the worker's standard input.
  std::expected<void, std::string> send_raw(std::span<const std::uint8_t> bytes);
  // Reads one reply frame; the deadline covers the whole frame. On timeout the worker is killed
  // and the error starts with "timeout". A clean end of the stream before any header byte gives
  // "end of replies".
  std::expected<Frame, std::string> receive(
      std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // send, then receive.
  std::expected<Frame, std::string> request(
      const json::Value& control, std::span<const std::uint8_t> payload = {},
      std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // Closes the worker's standard input (also mid-frame, after send_raw).
  void close_input();
  // Closes our read end of the worker's standard output.
  void close_replies();

  // Waits for the process to end and returns its exit code (the low 8 bits). A timeout kills the
  // worker and is an error, as is an end by a signal.
  std::expected<int, std::string> wait(
      std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // Everything the worker has written to standard error so far; complete once wait succeeded.
  std::string error_output() const;
  pid_t pid() const;

 private:
  struct State;
  explicit Worker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Converts a Unix path to the form Wine's Z: drive gives it: "/tmp/a b/x.dll" becomes
// "Z:\tmp\a b\x.dll". A relative path is made absolute against the current directory first.
std::string windows_path(const std::string& unix_path);

// Encodes one frame: the 8-byte header, the compact control text, the payload.
std::vector<std::uint8_t> encode_frame(const json::Value& control,
                                       std::span<const std::uint8_t> payload = {});

// The launcher to use when none is given: ORVANE_VST2_LAUNCHER split on spaces if set, else
// wine64 found on PATH, else the loader where Debian's wine64 package installs it.
std::vector<std::string> default_launcher();

// A launcher command given as one text (a setting or an option), split on spaces.
std::vector<std::string> split_command(std::string_view text);

}  // namespace orvane::client
