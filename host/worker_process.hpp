// One worker process with its standard streams on pipes, driven without blocking: the
// controller writes requests and reads replies as far as the pipes allow and waits on both at
// once, so a write never stalls behind replies nobody reads. Standard error is drained on a
// thread of its own and kept up to a limit, the tail winning. process_posix.cpp and
// process_win.cpp implement it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/error.hpp"
#include "host/launch.hpp"
#include "host/waitable.hpp"

namespace orvane::host::detail {

using Clock = std::chrono::steady_clock;

struct ReadResult {
  std::size_t bytes = 0;  // 0 with `ended` false: nothing is waiting
  bool ended = false;     // the worker closed its standard output
};

struct Readiness {
  bool writable = false;
  bool readable = false;
};

class WorkerProcess {
 public:
  // Starts `launch.launcher` followed by `launch.worker`. Standard error is kept up to
  // `error_limit` bytes.
  static std::expected<WorkerProcess, std::string> start(const Launch& launch, std::size_t error_limit);

  WorkerProcess(WorkerProcess&&) noexcept;
  WorkerProcess& operator=(WorkerProcess&&) noexcept;
  // Kills a worker that still runs and reaps it.
  ~WorkerProcess();

  // Takes as many bytes as the input pipe accepts now (0 when it is full). A worker that has
  // closed its input is an error value, never a signal.
  std::expected<std::size_t, std::string> write_some(std::span<const std::uint8_t> bytes);
  // Reads what is waiting on the reply pipe, without blocking.
  std::expected<ReadResult, std::string> read_some(std::span<std::uint8_t> into);
  // Waits until the input takes bytes (when `write`) or replies are waiting (when `read`), or
  // the deadline passes (both false).
  std::expected<Readiness, std::string> wait(bool write, bool read, Clock::time_point deadline);
  // How long a wait for replies polls before it sleeps (0: it sleeps at once).
  void set_read_spin(std::chrono::microseconds spin);

  void close_input();
  void close_replies();
  bool input_open() const;
  bool replies_open() const;

  // Without waiting: how it ended, once it has.
  std::optional<Exit> poll_exit();
  // Waits until it ends or the deadline passes (empty).
  std::optional<Exit> wait_exit(Clock::time_point deadline);
  // Ends it now and reaps it.
  Exit kill();

  // The tail of what it has written to standard error; complete once it has ended.
  std::string error_output() const;
  // Signalled (readable) while reply bytes wait in the pipe.
  Waitable waitable() const;
  // The system's process id.
  std::int64_t id() const;

 private:
  struct State;
  explicit WorkerProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::host::detail
