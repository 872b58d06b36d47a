#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "win32/monitor.hpp"
#include "win32/protocol_output.hpp"
#include "win32/system_error.hpp"

namespace orvane {

std::expected<void, std::string> write_whole(HANDLE handle, const std::uint8_t* data,
                                             std::size_t size) {
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr)) {
      return std::unexpected(last_system_error_text());
    }
    if (written == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data += written;
    size -= written;
  }
  return {};
}

WriteHandOff::WriteHandOff() : copy_(new std::uint8_t[LIMIT]) {}

bool WriteHandOff::offer(bool ahead) noexcept {
  int idle = IDLE;
  return state_.compare_exchange_strong(idle, ahead ? OFFERED_AHEAD : OFFERED,
                                        std::memory_order_acq_rel);
}

void WriteHandOff::close_offer(HANDLE handle) noexcept {
  int offered = state_.load(std::memory_order_acquire);
  if (offered != REQUESTED &&
      state_.compare_exchange_strong(offered, IDLE, std::memory_order_acq_rel)) {
    return;
  }
  // The writer took the offer first: its bytes are ours to write.
  result_ = write_whole(handle, data_, size_);
  state_.store(IDLE, std::memory_order_release);
  written_.store(true, std::memory_order_release);
}

std::expected<void, std::string> WriteHandOff::settle() noexcept {
  if (!pending_) return {};
  // The helper took the write at once and a pipe write that fits its buffer does not block, so
  // this wait is short; the writer usually finds it over.
  const auto written = [&] { return written_.load(std::memory_order_acquire); };
  if (!written()) {
    while (!poll_until(written, PollClock::now() + PollGate::POLL)) Sleep(1);
  }
  pending_ = false;
  written_.store(false, std::memory_order_relaxed);
  std::expected<void, std::string> result(std::move(result_));
  result_ = {};
  return result;
}

std::optional<std::expected<void, std::string>> WriteHandOff::hand_over(const std::uint8_t* data,
                                                                       std::size_t size) noexcept {
  int offered = state_.load(std::memory_order_acquire);
  if (offered != OFFERED && offered != OFFERED_AHEAD) return std::nullopt;
  // Ahead, the writer goes on before the write and may reuse its buffer; else it waits for it.
  if (offered == OFFERED_AHEAD) {
    std::memcpy(copy_.get(), data, size);
    data_ = copy_.get();
  } else {
    data_ = data;
  }
  size_ = size;
  if (!state_.compare_exchange_strong(offered, REQUESTED, std::memory_order_acq_rel)) {
    return std::nullopt;
  }
  pending_ = true;
  if (offered == OFFERED) return settle();
  return std::expected<void, std::string>();
}

bool WriteHandOff::wait_written(unsigned milliseconds) const noexcept {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  while (pending_ && !written_.load(std::memory_order_acquire)) {
    if (GetTickCount64() >= deadline) return false;
    YieldProcessor();
  }
  return true;
}

std::expected<void, std::string> ProtocolOutput::write_all(const std::uint8_t* data,
                                                           std::size_t size) {
  if (turn_ != nullptr && size > StreamTurn::LOOP_WRITE_LIMIT && turn_->loop_holds()) {
    turn_->give_to_reader();
  }
  if (hand_off_ != nullptr) {
    if (auto settled = hand_off_->settle(); !settled) return settled;
    if (size <= WriteHandOff::LIMIT) {
      if (auto handed = hand_off_->hand_over(data, size)) return std::move(*handed);
    }
  }
  return write_whole(handle_.get(), data, size);
}

std::expected<void, std::string> ProtocolOutput::drop_hand_off() noexcept {
  if (hand_off_ == nullptr) return {};
  auto settled = hand_off_->settle();
  hand_off_ = nullptr;
  return settled;
}

std::expected<std::unique_ptr<ProtocolOutput>, std::string> protocol_output() {
  HANDLE process = GetCurrentProcess();
  HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE raw = nullptr;
  if (!DuplicateHandle(process, standard_output, process, &raw, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(last_system_error_text());
  }
  KernelHandle duplicate(raw);  // closed on every failure below
  HANDLE standard_error = GetStdHandle(STD_ERROR_HANDLE);
  if (_dup2(2, 1) != 0) {
    return std::unexpected(std::string("Could not redirect the CRT stdout descriptor"));
  }
  if (!SetStdHandle(STD_OUTPUT_HANDLE, standard_error)) {
    return std::unexpected(last_system_error_text());
  }
  return std::make_unique<ProtocolOutput>(std::move(duplicate));
}

}  // namespace orvane
