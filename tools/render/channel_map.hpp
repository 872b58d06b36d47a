// How the input file's channels reach the plug-in's inputs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "render/audio.hpp"

namespace orvane::render {

enum class ChannelRule : std::uint8_t {
  silence,    // no input file: every input gets zeros
  pass,       // channel k to input k
  duplicate,  // one channel to both inputs
  mix,        // the average of the channels to the one input
};

struct ChannelMap {
  ChannelRule rule = ChannelRule::silence;
  std::uint32_t inputs = 0;  // the plug-in's input count
};

struct ChannelMapRequest {
  std::optional<std::uint32_t> file_channels;  // none without an input file
  std::uint32_t plugin_inputs = 0;
  bool instrument = false;  // the plug-in says it is one
  bool mix = false;         // allows many channels into one input
};

// Equal counts pass; one channel into two inputs is copied; many channels into one input are
// averaged only when mixing is asked for; a plug-in without inputs takes no file, and one whose
// inputs get no file must be an instrument (its inputs then get silence). Anything else is
// refused.
std::expected<ChannelMap, std::string> map_channels(const ChannelMapRequest& request);

// Fills `dest` (frames samples per plug-in input, planar) from frames [start, start + frames) of
// `source`; frames past the source's end are zeros.
void fill_inputs(const ChannelMap& map, const Planes& source, std::uint64_t start,
                 std::uint32_t frames, std::span<float> dest);

}  // namespace orvane::render
