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

// How long a waiter polls before it goes to sleep, learned from how long recent waits lasted.
// A wait that ends within MAX asks for twice its length (at most MAX), a longer one for none;
// the budget moves an eighth of the way towards each wait's ask. So a steady stream of short
// waits is met by polling, and waits that polling cannot catch (a block every few milliseconds,
// an idle editor) soon cost nothing but the sleep.
class SpinBudget {
 public:
  static constexpr std::chrono::nanoseconds MAX = std::chrono::microseconds(100);
  // Below this the poll is not worth releasing and taking the lock again.
  static constexpr std::chrono::nanoseconds MIN = std::chrono::microseconds(2);

  std::chrono::nanoseconds spin() const noexcept { return std::chrono::nanoseconds(spin_ns_); }
  void record(std::chrono::nanoseconds waited) noexcept;

 private:
  std::int64_t spin_ns_ = MAX.count();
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
