// The request channel with a spinning receiver, an experiment for the round-trip benchmark: the
// channel of src/main/channel.hpp, whose receiver first polls for a message for up to
// RECEIVE_SPIN before it sleeps. A message that arrives meanwhile is taken without waking a
// sleeping thread, which on a virtual machine means an inter-processor interrupt and the wake-up
// of an idle CPU. It burns a CPU between blocks, so it is not the worker's channel.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <variant>
#if !defined(_WIN32)
#include <condition_variable>
#endif

namespace orvane {

// A lock with one condition to wait on. `wait` is called with the lock held, releases it while
// waiting and holds it again on return; it may return early, so callers loop on their predicate.
#if defined(_WIN32)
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
      pending_.store(true, std::memory_order_release);
    }
    monitor_.notify_all();
    return true;
  }

  void drop_sender() {
    {
      std::lock_guard lock(monitor_);
      sender_gone_ = true;
      pending_.store(true, std::memory_order_release);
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
    spin_for_message();
    std::optional<T> message;
    {
      std::lock_guard lock(monitor_);
      if (!wait_ready(timeout)) return Timeout{};
      if (!slot_) return Disconnected{};
      message.emplace(std::move(*slot_));
      slot_.reset();
      pending_.store(false, std::memory_order_relaxed);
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

  static constexpr std::chrono::microseconds RECEIVE_SPIN{200};

  void spin_for_message() {
    const Clock::time_point limit = Clock::now() + RECEIVE_SPIN;
    while (!pending_.load(std::memory_order_acquire)) {
      for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
      if (Clock::now() >= limit) return;
    }
  }

  Monitor monitor_;
  // Set while a message or the sender's end waits to be seen; read without the lock.
  std::atomic<bool> pending_{false};
  std::optional<T> slot_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace orvane
