#include <windows.h>

#include <algorithm>
#include <chrono>

#include "win32/monitor.hpp"

namespace orvane {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

PSRWLOCK as_lock(void*& word) { return reinterpret_cast<PSRWLOCK>(&word); }
PCONDITION_VARIABLE as_condition(void*& word) {
  return reinterpret_cast<PCONDITION_VARIABLE>(&word);
}

// Whole milliseconds, rounded up so that a short wait never becomes a busy poll.
DWORD milliseconds(std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
}

// A shorter poll (a wait with less time left) is not worth releasing and taking the lock again.
constexpr std::chrono::microseconds MIN_POLL(2);
// Tries at the lock before sleeping on it: it is held only to move a message in or out.
constexpr int LOCK_TRIES = 64;

}  // namespace

void SrwMonitor::lock() noexcept { AcquireSRWLockExclusive(as_lock(lock_)); }

bool SrwMonitor::try_lock() noexcept { return TryAcquireSRWLockExclusive(as_lock(lock_)) != 0; }

void SrwMonitor::unlock() noexcept { ReleaseSRWLockExclusive(as_lock(lock_)); }

bool SrwMonitor::wait(std::optional<std::chrono::nanoseconds> timeout) noexcept {
  const DWORD limit = timeout ? milliseconds(*timeout) : INFINITE;
  return SleepConditionVariableSRW(as_condition(condition_), as_lock(lock_), limit, 0) != FALSE;
}

void SrwMonitor::notify_all() noexcept { WakeAllConditionVariable(as_condition(condition_)); }

namespace poll_detail {

void pause() noexcept { YieldProcessor(); }

void yield() noexcept { SwitchToThread(); }

}  // namespace poll_detail

std::chrono::nanoseconds PollGate::next() noexcept {
  const bool probe = waits_since_poll_ >= PROBE_WAITS &&
                     waited_since_poll_ns_ >= PROBE_SPACING_POLLS * poll_.count();
  return caught_share_ >= ONE / 4 || probe ? poll_ : std::chrono::nanoseconds(0);
}

void PollGate::record(std::chrono::nanoseconds waited, bool polled, bool caught) noexcept {
  if (polled) {
    waits_since_poll_ = 0;
    waited_since_poll_ns_ = 0;
    caught_share_ += ((caught ? ONE : 0) - caught_share_) / 16;
    if (caught) caught_share_ = std::max(caught_share_, ONE / 2);
    return;
  }
  ++waits_since_poll_;
  waited_since_poll_ns_ += waited.count();
}

void StreamTurn::give_to_reader() noexcept {
  monitor_.lock();
  loop_holds_.store(false, std::memory_order_release);
  monitor_.unlock();
  monitor_.notify_all();
}

void StreamTurn::wait_for_reader() noexcept {
  if (!loop_holds()) return;
  monitor_.lock();
  reader_waits_.store(true, std::memory_order_release);
  while (loop_holds()) monitor_.wait(std::nullopt);
  reader_waits_.store(false, std::memory_order_relaxed);
  monitor_.unlock();
}

void SpinningSrwMonitor::lock() noexcept {
  for (int i = 0; i < LOCK_TRIES; ++i) {
    if (inner_.try_lock()) return;
    YieldProcessor();
  }
  inner_.lock();
}

void SpinningSrwMonitor::unlock() noexcept {
  generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  inner_.unlock();
}

// The poll runs with the lock released and without counting a generation: the waiter changed
// nothing. Whoever changes the state does so under the lock and counts a generation on unlock,
// so once the waiter holds the lock again an unchanged generation means that nothing changed
// since it looked, and the condition's sleep (which releases the lock atomically) cannot miss
// the notification that follows the next change.
bool SpinningSrwMonitor::wait(std::optional<std::chrono::nanoseconds> timeout) noexcept {
  const Clock::time_point start = Clock::now();
  const std::uint64_t seen = generation_.load(std::memory_order_relaxed);
  const std::chrono::nanoseconds spin = timeout ? std::min(gate_.next(), *timeout) : gate_.next();
  const bool polled = spin >= MIN_POLL;
  bool changed = false;
  if (polled) {
    inner_.unlock();
    changed = poll_until(
        [&] { return generation_.load(std::memory_order_acquire) != seen; }, start + spin);
    lock();
    changed = changed || generation_.load(std::memory_order_relaxed) != seen;
  }
  bool woken = true;
  if (!changed) {
    std::optional<std::chrono::nanoseconds> left;
    if (timeout) left = std::max(*timeout - (Clock::now() - start), std::chrono::nanoseconds(0));
    woken = inner_.wait(left);
  }
  // Only a wait that did not poll needs its length, and a caught one is on the hand-over's path.
  gate_.record(polled ? std::chrono::nanoseconds(0) : Clock::now() - start, polled, changed);
  return woken;
}

}  // namespace orvane
