// The stages a streamed render is made of. Audio flows as planar chunks: a FrameSource gives
// the input at the plug-in's rate, the render loop runs it through the plug-in, and a FrameSink
// takes the output with the latency trimmed. A stage that converts (rates, lengths, formats)
// wraps another; a slow stage runs on a thread of its own behind a bounded queue (Threaded*),
// so that memory stays a few chunks whatever the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "render/audio.hpp"

namespace orvane::render {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::uint32_t channels() const = 0;
  // Fills planes[k][0, n) with the next frames; n is below `frames` only at the end.
  virtual std::expected<std::size_t, std::string> read(std::span<float* const> planes,
                                                       std::size_t frames) = 0;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual std::expected<void, std::string> write(std::span<const float* const> planes,
                                                 std::size_t frames) = 0;
  // The end of the stream: everything written is complete and in place.
  virtual std::expected<void, std::string> finish() = 0;
};

// Frames held in memory.
class PlanesSource final : public FrameSource {
 public:
  explicit PlanesSource(const Planes& planes) : planes_(planes) {}
  std::uint32_t channels() const override { return static_cast<std::uint32_t>(planes_.size()); }
  std::expected<std::size_t, std::string> read(std::span<float* const> planes,
                                               std::size_t frames) override;

 private:
  const Planes& planes_;
  std::uint64_t at_ = 0;
};

class PlanesSink final : public FrameSink {
 public:
  // Reserves `frames` frames of each of `channels` planes.
  PlanesSink(std::uint32_t channels, std::uint64_t frames);
  std::expected<void, std::string> write(std::span<const float* const> planes,
                                         std::size_t frames) override;
  std::expected<void, std::string> finish() override { return {}; }
  Planes take() { return std::move(planes_); }

 private:
  Planes planes_;
};

// Frames in chunks of this many between threads.
inline constexpr std::size_t STREAM_CHUNK_FRAMES = 16384;
// Chunks a queue between two threads holds at most.
inline constexpr std::size_t STREAM_QUEUE_CHUNKS = 6;

// Reads `inner` on a thread of its own, ahead of the reader by up to the queue's chunks.
std::unique_ptr<FrameSource> threaded(std::unique_ptr<FrameSource> inner);
// Writes to `inner` on a thread of its own; write() waits only when the queue is full, and a
// failure of `inner` comes back from the next write() or finish(). Destroyed without finish(),
// it stops the thread and drops what was queued.
std::unique_ptr<FrameSink> threaded(std::unique_ptr<FrameSink> inner, std::uint32_t channels);

// Converts the rate of `inner`'s frames, and makes the stream exactly `frames` long (cut, or
// silence after the end).
std::expected<std::unique_ptr<FrameSource>, std::string> resampled(
    std::unique_ptr<FrameSource> inner, std::uint32_t from, std::uint32_t to,
    std::uint64_t frames);
// Converts the rate of what is written before `inner` gets it, and makes the stream exactly
// `frames` long at the new rate.
std::expected<std::unique_ptr<FrameSink>, std::string> resampled(std::unique_ptr<FrameSink> inner,
                                                                 std::uint32_t channels,
                                                                 std::uint32_t from,
                                                                 std::uint32_t to,
                                                                 std::uint64_t frames);

}  // namespace orvane::render
