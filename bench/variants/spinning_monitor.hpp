// A benchmark-only lock for the request channel: before it sleeps, a waiter polls for up to
// SPIN_MICROSECONDS for a notification, with the lock released. Everything else is the inner
// monitor's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace orvane::bench {

template <class Inner, int SPIN_MICROSECONDS>
class SpinningMonitor {
 public:
  void lock() noexcept { inner_.lock(); }
  void unlock() noexcept { inner_.unlock(); }
  void notify_all() noexcept {
    notified_.fetch_add(1, std::memory_order_release);
    inner_.notify_all();
  }

  // A notification during the spin returns at once (the caller re-checks its predicate); one
  // that comes later finds the waiter inside the inner wait, which took the lock first.
  bool wait(std::optional<std::chrono::nanoseconds> timeout) noexcept {
    using Clock = std::chrono::steady_clock;
    const std::uint64_t seen = notified_.load(std::memory_order_acquire);
    inner_.unlock();
    const Clock::time_point limit = Clock::now() + std::chrono::microseconds(SPIN_MICROSECONDS);
    while (notified_.load(std::memory_order_acquire) == seen && Clock::now() < limit) {
      for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
    }
    inner_.lock();
    if (notified_.load(std::memory_order_acquire) != seen) return true;
    return inner_.wait(timeout);
  }

 private:
  Inner inner_;
  std::atomic<std::uint64_t> notified_{0};
};

}  // namespace orvane::bench
