// The private handle on which replies leave the worker, and the redirection that keeps
// everything else the process prints to standard output away from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/framing.hpp"
#include "win32/handles.hpp"
#include "win32/monitor.hpp"

namespace orvane {

// A write that another thread carries out for the writing thread while it offers to. The worker's
// reader offers while it lingers after a hand-over (see Linger): a reply it writes wakes the
// controller from the CPU they share, just before the reader's own read gives that CPU to the
// controller, where the loop's own write would wake it from another CPU and often draw it there,
// away from the reader, whose wake-ups by the next request then have to start a halted CPU. The
// writer waits for that write, so replies keep their order and their errors.
// The reader also offers while it waits for the loop to take the next request, the loop being
// still on the one before, whose reply is coming: an offer "ahead". Then the writer hands over a
// copy and goes on with that next request at once; before its next write, and before anything
// else that must come after the reply, it waits for the write and takes its outcome. So replies
// keep their order there too, and a failed write is reported by the writer's next step, which
// the request already read guarantees.
class WriteHandOff {
 public:
  // Writes up to this size fit the pipe's buffer and do not hold up the helper for long.
  static constexpr std::size_t LIMIT = 16384;

  WriteHandOff();

  // The helper: opens the offer, unless one is open already. `ahead`: the writer need not wait.
  bool offer(bool ahead = false) noexcept;
  // The helper, while the offer is open: whether a write came.
  bool requested() const noexcept { return state_.load(std::memory_order_acquire) == REQUESTED; }
  // The helper: closes the offer, or carries out the write that came.
  void close_offer(HANDLE handle) noexcept;
  // The writer: waits for the write it handed over last, if it has not been collected, and
  // returns that write's outcome.
  std::expected<void, std::string> settle() noexcept;
  // The writer, once settled: hands up to LIMIT bytes over (a copy when the offer was ahead).
  // Empty when no offer was open; else the write's outcome, or success at once when the offer
  // was ahead.
  std::optional<std::expected<void, std::string>> hand_over(const std::uint8_t* data,
                                                           std::size_t size) noexcept;
  // The crash handler, on the writer's thread: waits up to `milliseconds` for the write handed
  // over last; false when it is still in progress.
  bool wait_written(unsigned milliseconds) const noexcept;

 private:
  enum : int { IDLE, OFFERED, OFFERED_AHEAD, REQUESTED };
  std::atomic<int> state_{IDLE};
  // Set by the helper once it carried out a write, with `result_`; cleared by the writer.
  std::atomic<bool> written_{false};
  bool pending_ = false;  // the writer's own: a write it handed over is not collected yet
  // Set by the writer before it takes the offer, read by the helper once it saw REQUESTED: the
  // writer's own bytes when it waits for the write, else the copy in `copy_`.
  const std::uint8_t* data_ = nullptr;
  std::unique_ptr<std::uint8_t[]> copy_;
  std::size_t size_ = 0;
  std::expected<void, std::string> result_;
};

// Every byte of [data, data + size) to `handle`.
std::expected<void, std::string> write_whole(HANDLE handle, const std::uint8_t* data,
                                             std::size_t size);

// Owns the duplicate of the standard output handle the process was started with.
class ProtocolOutput final : public ByteSink {
 public:
  explicit ProtocolOutput(KernelHandle handle) noexcept : handle_(std::move(handle)) {}

  std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size) override;
  // Writes that fit WriteHandOff::LIMIT go through `hand_off` while its helper offers.
  void set_hand_off(WriteHandOff* hand_off) noexcept { hand_off_ = hand_off; }
  // A write larger than StreamTurn::LOOP_WRITE_LIMIT while the loop holds the request stream
  // hands the stream to the reader first.
  void set_stream_turn(StreamTurn* turn) noexcept { turn_ = turn; }
  // Ends the hand-offs: waits for the write in progress and returns its outcome.
  std::expected<void, std::string> drop_hand_off() noexcept;
  // From here the controller sees the end of the reply stream.
  void close() noexcept { handle_.reset(); }
  // For the crash handler, which writes a last reply without the writer.
  HANDLE native_handle() const noexcept { return handle_.get(); }

 private:
  KernelHandle handle_;
  WriteHandOff* hand_off_ = nullptr;
  StreamTurn* turn_ = nullptr;
};

// Keeps a private duplicate of standard output for replies and points the C runtime's
// descriptor 1 and the process's standard output handle at standard error.
std::expected<std::unique_ptr<ProtocolOutput>, std::string> protocol_output();

}  // namespace orvane
