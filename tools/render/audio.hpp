// Planar audio as the renderer holds it.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::render {

// One vector of samples per channel, all of one length.
using Planes = std::vector<std::vector<float>>;

// Audio read or rendered at once is held in memory: 2^30 samples (4 GiB) at most, over three
// hours of stereo at 48 kHz.
inline constexpr std::uint64_t MAX_AUDIO_SAMPLES = std::uint64_t{1} << 30;

}  // namespace orvane::render
