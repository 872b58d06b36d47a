#include "render/stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/fail.hpp"
#include "render/resample.hpp"

namespace orvane::render {

std::expected<std::size_t, std::string> PlanesSource::read(std::span<float* const> planes,
                                                           std::size_t frames) {
  const std::uint64_t total = planes_.empty() ? 0 : planes_[0].size();
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, total - at_));
  for (std::size_t k = 0; k < planes_.size(); ++k) {
    std::copy_n(planes_[k].begin() + static_cast<std::ptrdiff_t>(at_), n, planes[k]);
  }
  at_ += n;
  return n;
}

PlanesSink::PlanesSink(std::uint32_t channels, std::uint64_t frames) : planes_(channels) {
  for (auto& plane : planes_) plane.reserve(frames);
}

std::expected<void, std::string> PlanesSink::write(std::span<const float* const> planes,
                                                   std::size_t frames) {
  for (std::size_t k = 0; k < planes_.size(); ++k) {
    planes_[k].insert(planes_[k].end(), planes[k], planes[k] + frames);
  }
  return {};
}

namespace {

// A chunk of planar frames: channel k's frames at data[k * capacity].
struct Chunk {
  std::vector<float> data;
  std::size_t frames = 0;
};

std::vector<float*> planes_of(Chunk& chunk, std::uint32_t channels, std::size_t capacity) {
  std::vector<float*> out(channels);
  for (std::uint32_t k = 0; k < channels; ++k) out[k] = chunk.data.data() + k * capacity;
  return out;
}

// Chunks from one thread to another, at most STREAM_QUEUE_CHUNKS at a time, ended by the
// producer (done), failed by either side, or closed by the consumer.
class ChunkQueue {
 public:
  // False when the queue was closed: the consumer wants nothing more.
  bool push(Chunk chunk) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || chunks_.size() < STREAM_QUEUE_CHUNKS; });
    if (closed_) return false;
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
    return true;
  }
  // Nothing once the stream ended or failed.
  std::optional<Chunk> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !chunks_.empty() || ended_ || closed_; });
    if (chunks_.empty()) return std::nullopt;
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    room_.notify_one();
    return chunk;
  }
  void end(std::optional<std::string> error = std::nullopt) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (error && !error_) error_ = std::move(error);
    ready_.notify_all();
  }
  void close(std::optional<std::string> error = std::nullopt) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (error && !error_) error_ = std::move(error);
    room_.notify_all();
    ready_.notify_all();
  }
  std::optional<std::string> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }
  // A recycled chunk's storage, if one is spare.
  Chunk spare(std::size_t size) {
    std::lock_guard lock(mutex_);
    Chunk chunk;
    if (!spares_.empty()) {
      chunk.data = std::move(spares_.back());
      spares_.pop_back();
    }
    chunk.data.resize(size);
    return chunk;
  }
  void recycle(Chunk chunk) {
    std::lock_guard lock(mutex_);
    if (spares_.size() < 2) spares_.push_back(std::move(chunk.data));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<Chunk> chunks_;
  std::vector<std::vector<float>> spares_;
  bool ended_ = false;
  bool closed_ = false;
  std::optional<std::string> error_;
};

class ThreadedSource final : public FrameSource {
 public:
  explicit ThreadedSource(std::unique_ptr<FrameSource> inner)
      : inner_(std::move(inner)), channels_(inner_->channels()) {
    thread_ = std::thread([this] { produce(); });
  }
  ~ThreadedSource() override {
    queue_.close();
    thread_.join();
  }
  std::uint32_t channels() const override { return channels_; }

  std::expected<std::size_t, std::string> read(std::span<float* const> planes,
                                               std::size_t frames) override {
    std::size_t done = 0;
    while (done < frames) {
      if (!current_ || used_ == current_->frames) {
        if (current_) queue_.recycle(std::move(*current_));
        current_ = queue_.pop();
        used_ = 0;
        if (!current_) break;
      }
      const std::size_t n = std::min(frames - done, current_->frames - used_);
      for (std::uint32_t k = 0; k < channels_; ++k) {
        const float* from = current_->data.data() + k * STREAM_CHUNK_FRAMES + used_;
        std::copy_n(from, n, planes[k] + done);
      }
      used_ += n;
      done += n;
    }
    if (done < frames) {
      if (auto error = queue_.error()) return std::unexpected(*error);
    }
    return done;
  }

 private:
  void produce() {
    for (;;) {
      Chunk chunk = queue_.spare(STREAM_CHUNK_FRAMES * channels_);
      auto planes = planes_of(chunk, channels_, STREAM_CHUNK_FRAMES);
      auto got = inner_->read(planes, STREAM_CHUNK_FRAMES);
      if (!got) return queue_.end(got.error());
      chunk.frames = *got;
      if (chunk.frames > 0 && !queue_.push(std::move(chunk))) return;
      if (*got < STREAM_CHUNK_FRAMES) return queue_.end();
    }
  }

  std::unique_ptr<FrameSource> inner_;
  std::uint32_t channels_;
  ChunkQueue queue_;
  std::optional<Chunk> current_;
  std::size_t used_ = 0;
  std::thread thread_;
};

class ThreadedSink final : public FrameSink {
 public:
  ThreadedSink(std::unique_ptr<FrameSink> inner, std::uint32_t channels)
      : inner_(std::move(inner)), channels_(channels) {
    thread_ = std::thread([this] { consume(); });
  }
  ~ThreadedSink() override {
    if (thread_.joinable()) {
      aborted_ = true;
      queue_.close();
      thread_.join();
    }
  }

  std::expected<void, std::string> write(std::span<const float* const> planes,
                                         std::size_t frames) override {
    std::size_t done = 0;
    while (done < frames) {
      if (!current_) {
        current_ = queue_.spare(STREAM_CHUNK_FRAMES * channels_);
        current_->frames = 0;
      }
      const std::size_t n = std::min(frames - done, STREAM_CHUNK_FRAMES - current_->frames);
      for (std::uint32_t k = 0; k < channels_; ++k) {
        std::copy_n(planes[k] + done, n,
                    current_->data.data() + k * STREAM_CHUNK_FRAMES + current_->frames);
      }
      current_->frames += n;
      done += n;
      if (current_->frames == STREAM_CHUNK_FRAMES) {
        if (!queue_.push(std::move(*current_))) return failure();
        current_.reset();
      }
    }
    return {};
  }

  std::expected<void, std::string> finish() override {
    if (current_ && current_->frames > 0 && !queue_.push(std::move(*current_))) return failure();
    current_.reset();
    queue_.end();
    thread_.join();
    if (auto error = queue_.error()) return std::unexpected(*error);
    return {};
  }

 private:
  std::unexpected<std::string> failure() {
    return std::unexpected(queue_.error().value_or("the output stopped"));
  }

  void consume() {
    while (auto chunk = queue_.pop()) {
      auto planes = planes_of(*chunk, channels_, STREAM_CHUNK_FRAMES);
      std::vector<const float*> in(planes.begin(), planes.end());
      if (auto written = inner_->write(in, chunk->frames); !written) {
        return queue_.close(written.error());
      }
      queue_.recycle(std::move(*chunk));
    }
    if (aborted_) return;
    if (auto finished = inner_->finish(); !finished) queue_.close(finished.error());
  }

  std::unique_ptr<FrameSink> inner_;
  std::uint32_t channels_;
  ChunkQueue queue_;
  std::optional<Chunk> current_;
  std::atomic<bool> aborted_ = false;
  std::thread thread_;
};

// Frames in or out of a StreamResampler, handed on in order, cut or padded to a length.
class ResampledSource final : public FrameSource {
 public:
  ResampledSource(std::unique_ptr<FrameSource> inner, StreamResampler resampler,
                  std::uint64_t frames)
      : inner_(std::move(inner)),
        resampler_(std::move(resampler)),
        left_(frames),
        in_(inner_->channels(), std::vector<float>(STREAM_CHUNK_FRAMES)),
        out_(inner_->channels()) {}
  std::uint32_t channels() const override { return inner_->channels(); }

  std::expected<std::size_t, std::string> read(std::span<float* const> planes,
                                               std::size_t frames) override {
    frames = static_cast<std::size_t>(std::min<std::uint64_t>(frames, left_));
    while (out_[0].size() - used_ < frames && !ended_) {
      if (auto more = refill(); !more) return std::unexpected(more.error());
    }
    const std::size_t have = std::min(frames, out_[0].size() - used_);
    for (std::size_t k = 0; k < out_.size(); ++k) {
      const float* from = out_[k].data() + used_;
      std::copy_n(from, have, planes[k]);
      std::fill(planes[k] + have, planes[k] + frames, 0.0f);
    }
    used_ += have;
    left_ -= frames;
    return frames;
  }

 private:
  std::expected<void, std::string> refill() {
    // Drops what was handed on before the converter appends more.
    for (auto& plane : out_) plane.erase(plane.begin(), plane.begin() + used_);
    used_ = 0;
    std::vector<float*> in;
    for (auto& plane : in_) in.push_back(plane.data());
    auto got = inner_->read(in, STREAM_CHUNK_FRAMES);
    if (!got) return std::unexpected(got.error());
    std::vector<const float*> from(in.begin(), in.end());
    if (auto made = resampler_.process(from, *got, out_); !made) return made;
    if (*got < STREAM_CHUNK_FRAMES) {
      ended_ = true;
      return resampler_.flush(out_);
    }
    return {};
  }

  std::unique_ptr<FrameSource> inner_;
  StreamResampler resampler_;
  std::uint64_t left_;
  Planes in_;
  Planes out_;
  std::size_t used_ = 0;
  bool ended_ = false;
};

class ResampledSink final : public FrameSink {
 public:
  ResampledSink(std::unique_ptr<FrameSink> inner, std::optional<StreamResampler> resampler,
                std::uint32_t channels, std::uint64_t frames)
      : inner_(std::move(inner)), resampler_(std::move(resampler)), left_(frames), out_(channels) {}

  std::expected<void, std::string> write(std::span<const float* const> planes,
                                         std::size_t frames) override {
    if (!resampler_) return pass(planes, frames);
    if (auto made = resampler_->process(planes, frames, out_); !made) return made;
    return drain();
  }

  std::expected<void, std::string> finish() override {
    if (resampler_) {
      if (auto made = resampler_->flush(out_); !made) return made;
      if (auto passed = drain(); !passed) return passed;
    }
    // Silence up to the length.
    std::vector<float> zeros(STREAM_CHUNK_FRAMES, 0.0f);
    std::vector<const float*> planes(out_.size(), zeros.data());
    while (left_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, zeros.size()));
      if (auto passed = pass(planes, n); !passed) return passed;
    }
    return inner_->finish();
  }

 private:
  std::expected<void, std::string> pass(std::span<const float* const> planes, std::size_t frames) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, left_));
    left_ -= n;
    return n ? inner_->write(planes, n) : std::expected<void, std::string>{};
  }
  std::expected<void, std::string> drain() {
    std::vector<const float*> planes;
    for (const auto& plane : out_) planes.push_back(plane.data());
    auto passed = pass(planes, out_[0].size());
    for (auto& plane : out_) plane.clear();
    return passed;
  }

  std::unique_ptr<FrameSink> inner_;
  std::optional<StreamResampler> resampler_;
  std::uint64_t left_;
  Planes out_;
};

}  // namespace

std::unique_ptr<FrameSource> threaded(std::unique_ptr<FrameSource> inner) {
  return std::make_unique<ThreadedSource>(std::move(inner));
}

std::unique_ptr<FrameSink> threaded(std::unique_ptr<FrameSink> inner, std::uint32_t channels) {
  return std::make_unique<ThreadedSink>(std::move(inner), channels);
}

std::expected<std::unique_ptr<FrameSource>, std::string> resampled(
    std::unique_ptr<FrameSource> inner, std::uint32_t from, std::uint32_t to,
    std::uint64_t frames) {
  auto resampler = StreamResampler::create(inner->channels(), from, to);
  if (!resampler) return std::unexpected(resampler.error());
  return std::make_unique<ResampledSource>(std::move(inner), std::move(*resampler), frames);
}

std::expected<std::unique_ptr<FrameSink>, std::string> resampled(std::unique_ptr<FrameSink> inner,
                                                                 std::uint32_t channels,
                                                                 std::uint32_t from,
                                                                 std::uint32_t to,
                                                                 std::uint64_t frames) {
  std::optional<StreamResampler> resampler;
  if (from != to) {
    auto made = StreamResampler::create(channels, from, to);
    if (!made) return std::unexpected(made.error());
    resampler.emplace(std::move(*made));
  }
  return std::make_unique<ResampledSink>(std::move(inner), std::move(resampler), channels, frames);
}

}  // namespace orvane::render
