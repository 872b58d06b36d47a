// The locks and conditions behind the request channel on Windows. Under Wine an SRW lock and a
// condition variable wait on futexes inside the process; winpthreads' mutex and condition
// variable (behind std::mutex and std::condition_variable) wait on kernel objects, and every such
// wait and wake is a round trip to the Wine server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

// Whether a waiter polls, for its poll length (POLL unless given), before it goes to sleep. It
// does while at least a quarter of its recent polls saw their wait end (the share moves a
// sixteenth of the way towards each poll's outcome). So a stream of short waits is met by
// polling, and waits that polling cannot catch (a block every few milliseconds, an idle editor)
// soon cost nothing but the sleep. Without polling the waits' own lengths say nothing (a slept
// wait counts its wake-up, which can cost as much as the poll would save), so a wait polls
// anyway once PROBE_WAITS waits and PROBE_SPACING_POLLS poll lengths of waiting have passed
// since the last poll: at most 1 / PROBE_SPACING_POLLS of a CPU. A probe that sees its wait end
// turns polling on again.
class PollGate {
 public:
  static constexpr std::chrono::nanoseconds POLL = std::chrono::microseconds(100);
  static constexpr unsigned PROBE_WAITS = 8;
  static constexpr int PROBE_SPACING_POLLS = 64;

  explicit PollGate(std::chrono::nanoseconds poll = POLL) noexcept : poll_(poll) {}

  // How long the next wait polls: the poll length or nothing.
  std::chrono::nanoseconds next() noexcept;
  // How long the wait lasted, whether it polled, and whether the poll saw it end.
  void record(std::chrono::nanoseconds waited, bool polled, bool caught) noexcept;

 private:
  static constexpr int ONE = 1024;  // the share of polls that caught, in 1/ONE
  std::chrono::nanoseconds poll_;
  int caught_share_ = ONE;
  unsigned waits_since_poll_ = 0;
  std::int64_t waited_since_poll_ns_ = 0;
};

using PollClock = std::chrono::steady_clock;

namespace poll_detail {
void pause() noexcept;  // one spin-wait hint
void yield() noexcept;  // gives the CPU to another ready thread, if there is one
inline constexpr int PAUSES_PER_ROUND = 32;  // about a microsecond of pauses between yields
// A yield that returns this late means other work wants the CPU: polling on would take from it,
// and the next yield could hand the CPU away for a whole time slice, while a sleeper is woken
// when the change comes. A yield that only let the pipeline's own threads (the controller, the
// reader) take their turns on this CPU returns within some tens of microseconds, and the change
// it waited for usually comes with it.
inline constexpr std::chrono::microseconds CONTENDED_YIELD(200);
}  // namespace poll_detail

// Looks at `changed` until it returns true (then true) or the deadline passes or a yield comes
// back late (then false). Yields after every round of pauses: the scheduler often queues the
// thread being waited for (or the controller that thread must hear from) on the poller's own
// CPU, and a poll that keeps the CPU then only delays what it waits for. Pipelined renders got
// up to 2 times slower per block with a yield every 4 us, and up to 4 times without yields.
template <class Changed>
bool poll_until(const Changed& changed, PollClock::time_point deadline) noexcept {
  for (;;) {
    for (int i = 0; i < poll_detail::PAUSES_PER_ROUND; ++i) {
      if (changed()) return true;
      poll_detail::pause();
    }
    const PollClock::time_point now = PollClock::now();
    if (now >= deadline) return false;
    poll_detail::yield();
    // Often the thread waited for ran during the yield: then no clock read, which under Wine
    // costs as much as a few rounds of looking.
    if (changed()) return true;
    if (PollClock::now() - now > poll_detail::CONTENDED_YIELD) return false;
  }
}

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
  using Clock = PollClock;

  SrwMonitor inner_;
  // Written only with the lock held; read by pollers without it.
  std::atomic<std::uint64_t> generation_{0};
  PollGate gate_;  // with the lock held
};

// Which of two threads reads the request stream, the reader thread or the request loop, and a
// place for the reader to wait while the loop reads. The loop reads for itself while requests
// come one at a time to a loop that waits for them, with no editor to pump: then no hand-over
// and no thread's wake-up lie between the pipe and the plug-in. The reader reads otherwise, so
// that requests are read while the plug-in processes or the editor is pumped, and so that a
// large reply never waits for a controller that is itself waiting to write the next request.
// Whoever holds the stream is the only one to touch the stream's reader; handing it over
// publishes what the holder did with it.
class StreamTurn {
 public:
  // A write larger than this could fill the pipe while the controller writes the next request.
  static constexpr std::size_t LOOP_WRITE_LIMIT = 16384;

  bool loop_holds() const noexcept { return loop_holds_.load(std::memory_order_acquire); }
  // The reader, holding the stream.
  void give_to_loop() noexcept { loop_holds_.store(true, std::memory_order_release); }
  // The loop, holding the stream: hands it over and wakes the reader.
  void give_to_reader() noexcept;
  // The reader: returns once it holds the stream.
  void wait_for_reader() noexcept;
  // The loop, holding the stream: whether the reader is waiting for it. The reader hands the
  // stream over just before it sends its last request and waits right after, so once this holds,
  // that request is in the channel or taken.
  bool reader_waits() const noexcept { return reader_waits_.load(std::memory_order_acquire); }
  // The loop, at each wait for a request: whether it would read for itself (no editor to pump).
  void set_loop_may_read(bool may) noexcept {
    loop_may_read_.store(may, std::memory_order_relaxed);
  }
  bool loop_may_read() const noexcept { return loop_may_read_.load(std::memory_order_relaxed); }

 private:
  SrwMonitor monitor_;
  std::atomic<bool> loop_holds_{false};
  std::atomic<bool> loop_may_read_{false};
  std::atomic<bool> reader_waits_{false};
};

// Keeps a thread running on its CPU, polling for up to LIMIT, until another thread is done with
// what this one handed it. On a virtual machine an idle CPU may halt at once, and a wake-up that
// has to start a halted CPU costs much more than one onto a CPU that is running or has only just
// gone idle (docs/performance.md, section 10). The worker's reader mostly shares a CPU with the
// controller it reads from; once it has handed a request over, the reply that wakes the
// controller comes some microseconds later, after the request loop's work, and would find that
// CPU halted. Only in a stream of hand-overs less than PollGate::POLL apart: after a longer pause
// the other thread has stopped polling, and its own wake-up outlasts the linger (a block every
// few milliseconds, as at real-time pacing, costs no linger). Behind its own gate, so that a loop
// that usually takes longer than LIMIT costs only the occasional probe.
// The same poll with a longer limit serves the reader while it waits for the loop to take the
// next request: a stream of blocks that each take the plug-in less than that.
class Linger {
 public:
  static constexpr std::chrono::nanoseconds LIMIT = std::chrono::microseconds(20);

  Linger() noexcept = default;
  // Polls for up to `limit`, in a stream of calls at most `limit` apart.
  explicit Linger(std::chrono::nanoseconds limit) noexcept : gate_(limit), pause_(limit) {}

  // Returns once `done()` holds, or at the limit, or at once when the stream has paused or the
  // gate says not to poll.
  template <class Done>
  void until(const Done& done) noexcept {
    const PollClock::time_point start = PollClock::now();
    const std::chrono::nanoseconds since_last = start - last_;
    last_ = start;
    if (since_last > pause_) return;
    const std::chrono::nanoseconds poll = gate_.next();
    bool caught = false;
    if (poll > std::chrono::nanoseconds(0)) caught = poll_until(done, start + poll);
    gate_.record(since_last, poll > std::chrono::nanoseconds(0), caught);
  }

 private:
  PollGate gate_{LIMIT};
  std::chrono::nanoseconds pause_ = PollGate::POLL;
  PollClock::time_point last_{};
};

}  // namespace orvane
