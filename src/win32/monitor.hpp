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

// How long a waiter polls before it goes to sleep, learned from recent waits. A wait that the
// poll saw end raises the budget at once to twice its length (between FLOOR and MAX) if it was
// lower: a poll that sees its wait end costs nothing more for being allowed longer. A wait that
// outlasted the poll moves the budget an eighth of the way towards twice its length (at most
// MAX) if it lasted no longer than MAX, else towards none. So a stream of short waits is met by
// polling, and waits that polling cannot catch (a block every few milliseconds, an idle editor)
// soon cost nothing but the sleep. A slept wait also counts the wake-up, which can make short waits
// look too long to poll for: with the budget spent, a wait polls for MAX anyway once PROBE_WAITS
// waits and PROBE_SPACING of waiting have passed since the last such probe, so probes cost at most
// MAX / PROBE_SPACING of a CPU.
class SpinBudget {
 public:
  static constexpr std::chrono::nanoseconds MAX = std::chrono::microseconds(100);
  static constexpr std::chrono::nanoseconds FLOOR = std::chrono::microseconds(10);
  // Below this the poll is not worth releasing and taking the lock again.
  static constexpr std::chrono::nanoseconds MIN = std::chrono::microseconds(2);
  static constexpr unsigned PROBE_WAITS = 8;
  static constexpr std::chrono::nanoseconds PROBE_SPACING = 64 * MAX;

  // How long the next wait polls: the budget, a probe, or nothing (below MIN).
  std::chrono::nanoseconds next() noexcept;
  // How long the wait lasted, and whether the poll saw it end.
  void record(std::chrono::nanoseconds waited, bool caught) noexcept;

 private:
  std::int64_t spin_ns_ = MAX.count();
  unsigned waits_since_probe_ = 0;
  std::int64_t waited_since_probe_ns_ = 0;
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
  SpinBudget budget_;  // with the lock held
};

}  // namespace orvane
