// A bounded first-in first-out channel of capacity 1 between the reader thread and the
// request loop. The sender blocks while a message is waiting; dropping either end is seen
// by the other.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <variant>

// Two knobs for the round-trip benchmark's comparison builds; the worker uses neither.
//   ORVANE_CHANNEL_STD_MONITOR: std::mutex and std::condition_variable on Windows too.
//   ORVANE_CHANNEL_RECEIVE_SPIN_MICROSECONDS: the receiver polls this long before it sleeps.
#if defined(_WIN32) && !defined(ORVANE_CHANNEL_STD_MONITOR)
#define ORVANE_CHANNEL_WIN32_MONITOR 1
#else
#include <condition_variable>
#endif
#ifndef ORVANE_CHANNEL_RECEIVE_SPIN_MICROSECONDS
#define ORVANE_CHANNEL_RECEIVE_SPIN_MICROSECONDS 0
#endif

namespace orvane {

// A lock with one condition to wait on. `wait` is called with the lock held, releases it while
// waiting and holds it again on return; it may return early, so callers loop on their predicate.
#if defined(ORVANE_CHANNEL_WIN32_MONITOR)
// An SRW lock and a condition variable. Under Wine they wait on futexes inside the process;
// winpthreads' mutex and condition variable (behind std::mutex and std::condition_variable)
// wait on kernel objects, and every such wait and wake is a round trip to the Wine server.
class Monitor {
 public:
  void lock() noexcept;
  void unlock() noexcept;
  // False once `timeout` has passed; waits without a limit when it is empty.
  bool wait(std::optional<std::chrono::nanoseconds> timeout) noexcept;
  void notify_all() noexcept;

 private:
  void* lock_ = nullptr;       // SRWLOCK_INIT
  void* condition_ = nullptr;  // CONDITION_VARIABLE_INIT
};
#else
class Monitor {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool wait(std::optional<std::chrono::nanoseconds> timeout) {
    std::unique_lock held(mutex_, std::adopt_lock);
    bool woken = true;
    if (timeout) {
      woken = changed_.wait_for(held, *timeout) == std::cv_status::no_timeout;
    } else {
      changed_.wait(held);
    }
    held.release();
    return woken;
  }
  void notify_all() { changed_.notify_all(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};
#endif

template <class T>
class Channel {
 public:
  struct Timeout {};
  struct Disconnected {};
  using Received = std::variant<T, Timeout, Disconnected>;

  // Blocks while a message is waiting. False when the receiving end is gone. Every wake-up
  // comes after the lock is released, so the woken thread does not run into the held lock.
  bool send(T message) {
    {
      std::lock_guard lock(monitor_);
      while (slot_ && !receiver_gone_) monitor_.wait(std::nullopt);
      if (receiver_gone_) return false;
      slot_.emplace(std::move(message));
      mark_pending(true);
    }
    monitor_.notify_all();
    return true;
  }

  void drop_sender() {
    {
      std::lock_guard lock(monitor_);
      sender_gone_ = true;
      mark_pending(true);
    }
    monitor_.notify_all();
  }

  void drop_receiver() {
    {
      std::lock_guard lock(monitor_);
      receiver_gone_ = true;
      slot_.reset();
    }
    monitor_.notify_all();
  }

  // Waits without a limit when `timeout` is empty.
  Received receive(std::optional<std::chrono::nanoseconds> timeout) {
    std::optional<T> message;
    spin_for_message();
    {
      std::lock_guard lock(monitor_);
      if (!wait_ready(timeout)) return Timeout{};
      if (!slot_) return Disconnected{};
      message.emplace(std::move(*slot_));
      slot_.reset();
      mark_pending(false);
    }
    monitor_.notify_all();  // a sender waiting for the free slot
    return Received(std::in_place_index<0>, std::move(*message));
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Called with the lock held; false when the time ran out first.
  bool wait_ready(std::optional<std::chrono::nanoseconds> timeout) {
    auto ready = [&] { return slot_.has_value() || sender_gone_; };
    if (!timeout) {
      while (!ready()) monitor_.wait(std::nullopt);
      return true;
    }
    const Clock::time_point deadline = Clock::now() + *timeout;
    while (!ready()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      monitor_.wait(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    return true;
  }

  static constexpr std::chrono::microseconds RECEIVE_SPIN{ORVANE_CHANNEL_RECEIVE_SPIN_MICROSECONDS};

  void mark_pending(bool pending) {
    if constexpr (RECEIVE_SPIN.count() > 0) pending_.store(pending, std::memory_order_release);
  }

  // Polls without the lock for a message (or the sender's end) before the receiver sleeps.
  void spin_for_message() {
    if constexpr (RECEIVE_SPIN.count() > 0) {
      const Clock::time_point limit = Clock::now() + RECEIVE_SPIN;
      while (!pending_.load(std::memory_order_acquire) && Clock::now() < limit) {
        for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
      }
    }
  }

  Monitor monitor_;
  std::atomic<bool> pending_{false};  // used only by a spinning receiver
  std::optional<T> slot_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace orvane
