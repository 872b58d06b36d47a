// A bounded first-in first-out channel of capacity 1 between the reader thread and the
// request loop. The sender blocks while a message is waiting; dropping either end is seen
// by the other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace orvane {

struct Timeout {};
struct Disconnected {};

template <class T>
using Received = std::variant<T, Timeout, Disconnected>;

// The receiving end as the request loop sees it, whatever lock the channel waits on.
template <class T>
class Inbox {
 public:
  virtual ~Inbox() = default;
  // Waits without a limit when `timeout` is empty.
  virtual Received<T> receive(std::optional<std::chrono::nanoseconds> timeout) = 0;
  // Hands a message the receiving end is done with back to the sending end, which frees it on
  // its own thread and may reuse its buffers; it may be moved from. By default the caller keeps
  // it and frees it itself.
  virtual void give_back(T& done) { (void)done; }
};

// A lock with one condition to wait on. `wait` is called with the lock held, releases it while
// waiting and holds it again on return; it may return early, so callers loop on their predicate.
// False once `timeout` has passed; waits without a limit when it is empty.
class StdMonitor {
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

template <class T, class Monitor = StdMonitor>
class Channel final : public Inbox<T> {
 public:
  // Blocks while a message is waiting. False when the receiving end is gone. Every wake-up
  // comes after the lock is released, so the woken thread does not run into the held lock.
  // With `returned`, a message the receiving end gave back since the last send is moved there.
  bool send(T message, std::optional<T>* returned = nullptr) {
    {
      std::lock_guard lock(monitor_);
      while (slot_ && !receiver_gone_) monitor_.wait(std::nullopt);
      if (receiver_gone_) return false;
      slot_.emplace(std::move(message));
      holds_message_.store(true, std::memory_order_release);
      if (returned != nullptr && returned_) {
        *returned = std::move(returned_);
        returned_.reset();
      }
    }
    monitor_.notify_all();
    return true;
  }

  void drop_sender() {
    {
      std::lock_guard lock(monitor_);
      sender_gone_ = true;
    }
    monitor_.notify_all();
  }

  void drop_receiver() {
    {
      std::lock_guard lock(monitor_);
      receiver_gone_ = true;
      slot_.reset();
      returned_.reset();
      holds_message_.store(false, std::memory_order_release);
    }
    monitor_.notify_all();
  }

  Received<T> receive(std::optional<std::chrono::nanoseconds> timeout) override {
    mark_finished();
    std::optional<T> message;
    std::optional<T> uncollected;  // given back before, and never taken: freed here after all
    {
      std::lock_guard lock(monitor_);
      if (giving_back_) {
        uncollected = std::exchange(returned_, std::move(giving_back_));
        giving_back_.reset();
      }
      receiver_waiting_.store(true, std::memory_order_relaxed);
      const bool ready = wait_ready(timeout);
      receiver_waiting_.store(false, std::memory_order_relaxed);
      if (!ready) return Timeout{};
      if (!slot_) return Disconnected{};
      message.emplace(std::move(*slot_));
      slot_.reset();
      holds_message_.store(false, std::memory_order_release);
    }
    monitor_.notify_all();  // a sender waiting for the free slot
    return Received<T>(std::in_place_index<0>, std::move(*message));
  }

  // Kept until the next receive, which takes the lock anyway: the sending end collects it at
  // its next send.
  void give_back(T& done) override { giving_back_.emplace(std::move(done)); }

  // The receiving end marks that it is done with the message it took: every receive call does,
  // and it may say so earlier (before it writes the answer, say).
  void mark_finished() noexcept { finished_.fetch_add(1, std::memory_order_release); }
  // How many marks there have been, read without the lock. Once the count has moved on from
  // what it was just before a send, the receiving end is done with the message it was handling
  // or waiting for then.
  std::uint64_t finished_marks() const noexcept {
    return finished_.load(std::memory_order_acquire);
  }
  // Whether the receiving end is in a receive call, waiting for the slot to fill or about to take
  // what is there: read without the lock, so only a hint.
  bool receiver_waiting() const noexcept {
    return receiver_waiting_.load(std::memory_order_relaxed);
  }
  // Whether a message waits in the slot, read without the lock: for a sender that polls for the
  // slot to come free before it waits for it.
  bool holds_message() const noexcept { return holds_message_.load(std::memory_order_acquire); }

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

  Monitor monitor_;
  std::optional<T> slot_;
  std::optional<T> returned_;     // given back, for the sender's next send
  std::optional<T> giving_back_;  // the receiving end's own, until its next receive
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<bool> holds_message_{false};  // set and cleared with the lock held
  std::atomic<bool> receiver_waiting_{false};
};

}  // namespace orvane
