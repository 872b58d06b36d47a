// The request channel as it was before it moved to the Win32 SRW lock and condition variable,
// kept for the round-trip benchmark's comparison: std::mutex and std::condition_variable, which
// in this toolchain are winpthreads objects that wait on kernel objects, so that under Wine every
// wait and wake is a request to the Wine server.
//
// A bounded first-in first-out channel of capacity 1 between the reader thread and the
// request loop. The sender blocks while a message is waiting; dropping either end is seen
// by the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace orvane {

template <class T>
class Channel {
 public:
  struct Timeout {};
  struct Disconnected {};
  using Received = std::variant<T, Timeout, Disconnected>;

  // Blocks while a message is waiting. False when the receiving end is gone.
  bool send(T message) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !slot_ || receiver_gone_; });
    if (receiver_gone_) return false;
    slot_.emplace(std::move(message));
    changed_.notify_all();
    return true;
  }

  void drop_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    changed_.notify_all();
  }

  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    slot_.reset();
    changed_.notify_all();
  }

  // Waits without a limit when `timeout` is empty.
  Received receive(std::optional<std::chrono::nanoseconds> timeout) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return slot_.has_value() || sender_gone_; };
    if (timeout) {
      if (!changed_.wait_for(lock, *timeout, ready)) return Timeout{};
    } else {
      changed_.wait(lock, ready);
    }
    if (!slot_) return Disconnected{};
    Received received(std::in_place_index<0>, std::move(*slot_));
    slot_.reset();
    changed_.notify_all();
    return received;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace orvane
