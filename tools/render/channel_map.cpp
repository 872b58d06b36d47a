#include "render/channel_map.hpp"

#include <algorithm>

#include "core/fail.hpp"

namespace orvane::render {

std::expected<ChannelMap, std::string> map_channels(const ChannelMapRequest& request) {
  const std::uint32_t inputs = request.plugin_inputs;
  if (!request.file_channels) {
    if (inputs == 0 || request.instrument) return ChannelMap{ChannelRule::silence, inputs};
    return fail("The plug-in is an effect with " + std::to_string(inputs) +
                " audio inputs: give it an input file");
  }
  const std::uint32_t channels = *request.file_channels;
  if (inputs == 0) {
    return fail("The plug-in has no audio inputs: render it without an input file");
  }
  if (channels == inputs) return ChannelMap{ChannelRule::pass, inputs};
  if (channels == 1 && inputs == 2) return ChannelMap{ChannelRule::duplicate, inputs};
  if (channels > 1 && inputs == 1) {
    if (request.mix) return ChannelMap{ChannelRule::mix, inputs};
    return fail("The input file has " + std::to_string(channels) +
                " channels and the plug-in one input: ask for a mix to average them");
  }
  return fail("The input file has " + std::to_string(channels) + " channels and the plug-in " +
              std::to_string(inputs) + " inputs: no rule maps one onto the other");
}

namespace {

// Frames of `plane` available from `start`, at most `frames`.
std::size_t available(const std::vector<float>& plane, std::uint64_t start, std::uint32_t frames) {
  if (start >= plane.size()) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(frames, plane.size() - start));
}

void copy_plane(const std::vector<float>& plane, std::uint64_t start, std::span<float> dest) {
  const std::size_t n = available(plane, start, static_cast<std::uint32_t>(dest.size()));
  std::copy_n(plane.begin() + static_cast<std::ptrdiff_t>(n ? start : 0), n, dest.begin());
  std::fill(dest.begin() + static_cast<std::ptrdiff_t>(n), dest.end(), 0.0f);
}

}  // namespace

void fill_inputs(const ChannelMap& map, const Planes& source, std::uint64_t start,
                 std::uint32_t frames, std::span<float> dest) {
  const auto input = [&](std::uint32_t k) { return dest.subspan(std::size_t{k} * frames, frames); };
  switch (map.rule) {
    case ChannelRule::silence:
      std::ranges::fill(dest, 0.0f);
      return;
    case ChannelRule::pass:
      for (std::uint32_t k = 0; k < map.inputs; ++k) copy_plane(source[k], start, input(k));
      return;
    case ChannelRule::duplicate:
      for (std::uint32_t k = 0; k < map.inputs; ++k) copy_plane(source[0], start, input(k));
      return;
    case ChannelRule::mix: {
      std::span<float> mono = input(0);
      std::ranges::fill(mono, 0.0f);
      for (const std::vector<float>& plane : source) {
        const std::size_t n = available(plane, start, frames);
        for (std::size_t i = 0; i < n; ++i) mono[i] += plane[start + i];
      }
      const auto count = static_cast<float>(source.size());
      for (float& sample : mono) sample /= count;
      return;
    }
  }
}

}  // namespace orvane::render
