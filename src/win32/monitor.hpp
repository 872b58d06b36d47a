// The locks and conditions behind the request channel on Windows. Under Wine an SRW lock and a
// condition variable wait on futexes inside the process; winpthreads' mutex and condition
// variable (behind std::mutex and std::condition_variable) wait on kernel objects, and every such
// wait and wake is a round trip to the Wine server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace orvane {

// An SRW lock and a condition variable. Meets the channel's monitor contract (see
// core/channel.hpp).
class SrwMonitor {
 public:
  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;
  bool wait(std::optional<std::chrono::nanoseconds> timeout) noexcept;
  void notify_all() noexcept;

 private:
  void* lock_ = nullptr;       // SRWLOCK_INIT
  void* condition_ = nullptr;  // CONDITION_VARIABLE_INIT
};

// Whether a waiter polls, for POLL, before it goes to sleep. It does while at least a quarter of
// its recent polls saw their wait end (the share moves a sixteenth of the way towards each poll's
// outcome). So a stream of short waits is met by polling, and waits that polling cannot catch
// (a block every few milliseconds, an idle editor) soon cost nothing but the sleep. Without
// polling the waits' own lengths say nothing (a slept wait counts its wake-up, which can cost
// as much as the poll would save), so a wait polls anyway once PROBE_WAITS waits and
// PROBE_SPACING of waiting have passed since the last poll: at most POLL / PROBE_SPACING of a
// CPU. A probe that sees its wait end turns polling on again.
class PollGate {
 public:
  static constexpr std::chrono::nanoseconds POLL = std::chrono::microseconds(100);
  static constexpr unsigned PROBE_WAITS = 8;
  static constexpr std::chrono::nanoseconds PROBE_SPACING = 64 * POLL;

  // How long the next wait polls: POLL or nothing.
  std::chrono::nanoseconds next() noexcept;
  // How long the wait lasted, whether it polled, and whether the poll saw it end.
  void record(std::chrono::nanoseconds waited, bool polled, bool caught) noexcept;

 private:
  static constexpr int ONE = 1024;  // the share of polls that caught, in 1/ONE
  int caught_share_ = ONE;
  unsigned waits_since_poll_ = 0;
  std::int64_t waited_since_poll_ns_ = 0;
};

// The SRW monitor with a bounded, adaptive poll before each sleep, on both ends of the channel.
// Handing a message to a thread that sleeps costs a wake-up, which on a virtual machine means
// waking another CPU; a waiter that is still polling takes it at once. Every unlock counts a
// generation, so a poller sees any change of the guarded state, not only notifications.
class SpinningSrwMonitor {
 public:
  void lock() noexcept;
  void unlock() noexcept;
  bool wait(std::optional<std::chrono::nanoseconds> timeout) noexcept;
  void notify_all() noexcept { inner_.notify_all(); }

 private:
  using Clock = std::chrono::steady_clock;

  // With the lock released; true once the generation has left `seen`, false at the deadline.
  bool poll(std::uint64_t seen, Clock::time_point deadline) const noexcept;

  SrwMonitor inner_;
  // Written only with the lock held; read by pollers without it.
  std::atomic<std::uint64_t> generation_{0};
  PollGate gate_;  // with the lock held
};

}  // namespace orvane
