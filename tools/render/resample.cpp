#include "render/resample.hpp"

#include <soxr.h>

#include <vector>

#include "core/fail.hpp"

namespace orvane::render {

std::uint64_t resampled_frames(std::uint64_t frames, std::uint32_t from, std::uint32_t to) {
  const auto scaled = static_cast<unsigned __int128>(frames) * to * 2 + from;
  return static_cast<std::uint64_t>(scaled / (2 * static_cast<unsigned __int128>(from)));
}

std::expected<Planes, std::string> resample(const Planes& channels, std::uint32_t from,
                                            std::uint32_t to) {
  if (from == 0 || to == 0) return fail("Resample: a sample rate of 0");
  if (from == to || channels.empty()) return channels;
  const std::uint64_t in_frames = channels[0].size();
  const std::uint64_t out_frames = resampled_frames(in_frames, from, to);
  if (out_frames > MAX_AUDIO_SAMPLES / channels.size()) {
    return fail("Resample: " + std::to_string(out_frames) + " frames × " +
                std::to_string(channels.size()) + " channels is more than the " +
                std::to_string(MAX_AUDIO_SAMPLES) + " samples held in memory");
  }
  Planes out(channels.size(), std::vector<float>(out_frames));
  std::vector<const float*> in_planes;
  std::vector<float*> out_planes;
  for (const auto& plane : channels) in_planes.push_back(plane.data());
  for (auto& plane : out) out_planes.push_back(plane.data());
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  std::size_t used = 0;
  std::size_t made = 0;
  const soxr_error_t error =
      soxr_oneshot(from, to, static_cast<unsigned>(channels.size()), in_planes.data(), in_frames,
                   &used, out_planes.data(), out_frames, &made, &io, &quality, nullptr);
  if (error) return fail(std::string("Resample: ") + error);
  // Any frames the converter did not produce stay silent.
  return out;
}

}  // namespace orvane::render
