// Sample-rate conversion of whole planar signals, for a plug-in run at another rate than its
// input file's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "render/audio.hpp"

namespace orvane::render {

// The length of `frames` frames at `to` Hz, rounded to the nearest frame.
std::uint64_t resampled_frames(std::uint64_t frames, std::uint32_t from, std::uint32_t to);

// Converts every channel from `from` Hz to `to` Hz at very high quality, without delay; the
// result is resampled_frames() long. Equal rates return a copy.
std::expected<Planes, std::string> resample(const Planes& channels, std::uint32_t from,
                                            std::uint32_t to);

}  // namespace orvane::render
