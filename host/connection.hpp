// Frames over a worker process: requests are queued and written as the input pipe takes them,
// replies are read into one buffer whenever they arrive, also while a write waits, so neither
// side can block the other. Nothing is allocated once the buffers have reached the size of the
// largest frames in flight. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/worker_process.hpp"

namespace orvane::host::detail {

enum class FaultKind {
  timed_out,  // the deadline passed
  ended,      // the reply stream ended at a frame boundary, or the input pipe broke
  truncated,  // the reply stream ended inside a frame
  bad_frame,  // a reply header outside the protocol's limits
  io,         // any other system failure
};

struct Fault {
  FaultKind kind;
  std::string text;
};

// A reply as it lies in the connection's buffer: valid until the next call on the connection.
struct FrameView {
  std::string_view control;
  std::span<const std::uint8_t> payload;
};

class Connection {
 public:
  explicit Connection(WorkerProcess process);

  WorkerProcess& process() { return process_; }
  const WorkerProcess& process() const { return process_; }

  // Encodes a frame's header for `control` and `payload` and queues the whole frame.
  void queue_frame(std::string_view control, std::span<const std::uint8_t> payload);
  // Queues raw bytes.
  void queue_bytes(std::span<const std::uint8_t> bytes);
  // Room for a frame written in place: the header, then `control`, then `payload_bytes` bytes
  // that the caller fills through the returned span.
  std::span<std::uint8_t> queue_frame_for(std::string_view control, std::size_t payload_bytes);
  bool has_queued() const { return out_begin_ < out_.size(); }

  // Hands every queued byte to the system, reading replies meanwhile.
  std::expected<void, Fault> flush(Clock::time_point deadline);
  // The next whole reply, written requests flushed on the way.
  std::expected<FrameView, Fault> next(Clock::time_point deadline);
  // The next whole reply if it is buffered or can be read without waiting.
  std::expected<std::optional<FrameView>, Fault> try_next();
  // Drops the reply that next or try_next returned.
  void pop();

  // Forgets buffered replies and closes the reply pipe.
  void close_replies();

 private:
  // Whole frame at the front of the buffer, if any; a bad header is a fault.
  std::expected<std::optional<FrameView>, Fault> buffered_frame();
  // One round of progress: writes what the pipe takes, reads what is waiting.
  std::expected<void, Fault> write_queued();
  std::expected<bool, Fault> read_available();  // false at the end of the stream
  // Waits for either direction, then does what it can.
  std::expected<void, Fault> step(Clock::time_point deadline);
  void reserve_input(std::size_t bytes);
  // What the end of the reply stream means here: a clean end, or one inside a frame.
  Fault end_fault() const;

  WorkerProcess process_;
  std::vector<std::uint8_t> out_;
  std::size_t out_begin_ = 0;
  std::vector<std::uint8_t> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::size_t popped_ = 0;  // length of the frame last returned
  bool ended_ = false;      // the reply stream has ended
};

}  // namespace orvane::host::detail
