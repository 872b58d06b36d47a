#include "host/connection.hpp"

#include <algorithm>
#include <cstring>

#include "core/frame.hpp"

namespace orvane::host::detail {
namespace {

// Read in pieces of at least this size; a reply of a typical block fits in one.
constexpr std::size_t READ_CHUNK = 64 * 1024;

Fault fault(FaultKind kind, std::string text) { return Fault{kind, std::move(text)}; }

}  // namespace

Connection::Connection(WorkerProcess process) : process_(std::move(process)), in_(2 * READ_CHUNK) {}

std::span<std::uint8_t> Connection::queue_frame_for(std::string_view control,
                                                    std::size_t payload_bytes) {
  if (out_begin_ == out_.size()) {
    out_.clear();
    out_begin_ = 0;
  }
  const HeaderBytes header = encode_header(
      {static_cast<std::uint32_t>(control.size()), static_cast<std::uint32_t>(payload_bytes)});
  const std::size_t at = out_.size();
  const std::size_t size = at + header.size() + control.size() + payload_bytes;
  // Room to spare, so that a frame a few bytes longer (a request id with one more digit) does
  // not need a new buffer.
  if (size > out_.capacity()) out_.reserve(std::max(size + size / 2, 2 * out_.capacity()));
  out_.resize(size);
  std::memcpy(out_.data() + at, header.data(), header.size());
  if (!control.empty())
    std::memcpy(out_.data() + at + header.size(), control.data(), control.size());
  return std::span(out_).subspan(at + header.size() + control.size(), payload_bytes);
}

void Connection::queue_frame(std::string_view control, std::span<const std::uint8_t> payload) {
  std::span<std::uint8_t> room = queue_frame_for(control, payload.size());
  if (!payload.empty()) std::memcpy(room.data(), payload.data(), payload.size());
}

void Connection::queue_bytes(std::span<const std::uint8_t> bytes) {
  if (out_begin_ == out_.size()) {
    out_.clear();
    out_begin_ = 0;
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

std::expected<void, Fault> Connection::write_queued() {
  while (has_queued()) {
    auto written = process_.write_some(std::span(out_).subspan(out_begin_));
    if (!written) {
      // Nothing more can reach the worker: what is queued is dropped, replies may still come.
      out_.clear();
      out_begin_ = 0;
      process_.close_input();
      return std::unexpected(fault(FaultKind::ended, written.error()));
    }
    if (*written == 0) return {};
    out_begin_ += *written;
  }
  out_.clear();
  out_begin_ = 0;
  return {};
}

void Connection::reserve_input(std::size_t bytes) {
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  if (in_.size() - in_end_ >= bytes) return;
  if (in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  if (in_.size() - in_end_ < bytes) in_.resize(std::max(2 * in_.size(), in_end_ + bytes));
}

std::expected<bool, Fault> Connection::read_available() {
  for (;;) {
    reserve_input(READ_CHUNK);
    const std::size_t room = in_.size() - in_end_;
    auto got = process_.read_some(std::span(in_).subspan(in_end_));
    if (!got) return std::unexpected(fault(FaultKind::io, got.error()));
    if (got->ended) {
      ended_ = true;
      return false;
    }
    in_end_ += got->bytes;
    // A read that filled all the room may have left more behind.
    if (got->bytes < room) return true;
  }
}

std::expected<void, Fault> Connection::step(Clock::time_point deadline) {
  const bool write = has_queued() && process_.input_open();
  const bool read = process_.replies_open() && !ended_;
  auto ready = process_.wait(write, read, deadline);
  if (!ready) return std::unexpected(fault(FaultKind::io, ready.error()));
  if (!ready->writable && !ready->readable) {
    if (Clock::now() >= deadline) return std::unexpected(fault(FaultKind::timed_out, "timeout"));
    return {};
  }
  if (ready->writable) {
    if (auto written = write_queued(); !written) return written;
  }
  if (ready->readable) {
    if (auto read_more = read_available(); !read_more) return std::unexpected(read_more.error());
  }
  return {};
}

std::expected<void, Fault> Connection::flush(Clock::time_point deadline) {
  for (;;) {
    if (auto written = write_queued(); !written) return written;
    if (!has_queued()) return {};
    if (auto stepped = step(deadline); !stepped) return stepped;
  }
}

std::expected<std::optional<FrameView>, Fault> Connection::buffered_frame() {
  const std::size_t available = in_end_ - in_begin_;
  if (available < FRAME_HEADER_BYTES) return std::nullopt;
  const FrameHeader header = decode_header(in_.data() + in_begin_);
  if (!header.within_limits()) {
    return std::unexpected(
        fault(FaultKind::bad_frame, "Invalid VST2 worker reply size (control " +
                                        std::to_string(header.control_bytes) + " bytes, payload " +
                                        std::to_string(header.payload_bytes) + " bytes)"));
  }
  const std::size_t total =
      FRAME_HEADER_BYTES + std::size_t{header.control_bytes} + header.payload_bytes;
  if (available < total) {
    reserve_input(total - available);  // the whole frame will lie in one piece
    return std::nullopt;
  }
  popped_ = total;
  const std::uint8_t* control = in_.data() + in_begin_ + FRAME_HEADER_BYTES;
  return FrameView{std::string_view(reinterpret_cast<const char*>(control), header.control_bytes),
                   std::span(control + header.control_bytes, header.payload_bytes)};
}

Fault Connection::end_fault() const {
  if (in_end_ > in_begin_) return fault(FaultKind::truncated, "reply stream ended inside a frame");
  return fault(FaultKind::ended, "end of replies");
}

std::expected<FrameView, Fault> Connection::next(Clock::time_point deadline) {
  for (;;) {
    if (!process_.replies_open()) {
      return std::unexpected(fault(FaultKind::io, "worker replies are closed"));
    }
    auto frame = buffered_frame();
    if (!frame) return std::unexpected(frame.error());
    if (*frame) return **frame;
    if (ended_) return std::unexpected(end_fault());
    if (auto written = write_queued(); !written) return std::unexpected(written.error());
    // A reply is rarely there yet: wait first instead of paying for a failing read.
    if (auto stepped = step(deadline); !stepped) return std::unexpected(stepped.error());
  }
}

std::expected<std::optional<FrameView>, Fault> Connection::try_next() {
  if (!process_.replies_open()) {
    return std::unexpected(fault(FaultKind::io, "worker replies are closed"));
  }
  if (auto frame = buffered_frame(); !frame || *frame) return frame;
  if (auto written = write_queued(); !written) return std::unexpected(written.error());
  if (!ended_) {
    if (auto read_more = read_available(); !read_more) return std::unexpected(read_more.error());
  }
  auto frame = buffered_frame();
  if (!frame || *frame || !ended_) return frame;
  return std::unexpected(end_fault());
}

void Connection::pop() {
  in_begin_ += std::exchange(popped_, 0);
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
}

void Connection::close_replies() {
  process_.close_replies();
  in_begin_ = in_end_ = popped_ = 0;
}

}  // namespace orvane::host::detail
