// Fuzz target: channel mapping. Four bytes choose the file's channels (or none), the plug-in's
// inputs, instrument and mix; the rest are the file's samples. A map that is made fills every
// input of every block, from any start, without reading past the file, and with finite
// samples when the file's are finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/channel_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::render;
  if (size < 4) return 0;
  ChannelMapRequest request;
  if (data[0] != 0) request.file_channels = data[0] % 9;
  request.plugin_inputs = data[1] % 9;
  request.instrument = (data[2] & 1) != 0;
  request.mix = (data[2] & 2) != 0;
  const std::uint32_t frames = 1 + data[3] % 64;
  auto map = map_channels(request);
  if (!map) {
    if (map.error().empty()) std::abort();
    return 0;
  }
  if (map->inputs != request.plugin_inputs) std::abort();
  Planes source(request.file_channels.value_or(0));
  const std::size_t samples = (size - 4) / sizeof(float);
  for (std::size_t i = 0; i < samples && !source.empty(); ++i) {
    float sample = 0;
    std::memcpy(&sample, data + 4 + i * sizeof(float), sizeof sample);
    // Samples of any real signal; near the float limit a sum of channels overflows.
    if (!std::isfinite(sample) || std::fabs(sample) > 1e6f) sample = 0;
    source[i % source.size()].push_back(sample);
  }
  // Planes of one length, as a file gives them.
  std::size_t shortest = source.empty() ? 0 : source[0].size();
  for (const auto& plane : source) shortest = std::min(shortest, plane.size());
  for (auto& plane : source) plane.resize(shortest);
  std::vector<float> dest(std::size_t{frames} * map->inputs, NAN);
  for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{frames / 2}, shortest + 1}) {
    fill_inputs(*map, source, start, frames, dest);
    for (float sample : dest) {
      if (!std::isfinite(sample)) std::abort();
    }
  }
  return 0;
}
