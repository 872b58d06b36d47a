// Sample-rate conversion, of whole planar signals and of signals streamed a chunk at a time,
// for a plug-in run at another rate than its input file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "render/audio.hpp"

namespace orvane::render {

// The length of `frames` frames at `to` Hz, rounded to the nearest frame.
std::uint64_t resampled_frames(std::uint64_t frames, std::uint32_t from, std::uint32_t to);

// Converts a stream from `from` Hz to `to` Hz at very high quality, without delay: the output
// begins with the converted first input frame. The output of a whole stream does not depend on
// how it was cut into chunks.
class StreamResampler {
 public:
  static std::expected<StreamResampler, std::string> create(std::uint32_t channels,
                                                            std::uint32_t from, std::uint32_t to);
  StreamResampler(StreamResampler&&) noexcept;
  StreamResampler& operator=(StreamResampler&&) noexcept;
  ~StreamResampler();

  // Takes `frames` frames of planes[k] and appends what comes out to out[k].
  std::expected<void, std::string> process(std::span<const float* const> planes,
                                           std::size_t frames, Planes& out);
  // The end of the input: appends what is still inside the converter.
  std::expected<void, std::string> flush(Planes& out);

 private:
  struct State;
  explicit StreamResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Converts every channel from `from` Hz to `to` Hz as StreamResampler does; the result is
// resampled_frames() long (silence where the converter gave less). Equal rates return a copy.
std::expected<Planes, std::string> resample(const Planes& channels, std::uint32_t from,
                                            std::uint32_t to);

}  // namespace orvane::render
