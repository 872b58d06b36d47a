// The render loop: runs a plan's blocks through a block processor, keeping a number of blocks in
// flight, reading the input from a stream and writing the output, with the plug-in's latency
// trimmed off, to another.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "render/audio.hpp"
#include "render/channel_map.hpp"
#include "render/length.hpp"
#include "render/plan.hpp"
#include "render/stream.hpp"

namespace orvane::render {

inline constexpr std::size_t MAX_DEPTH = 16;

struct ProcessBlock {
  std::uint64_t index = 0;
  std::uint32_t frames = 0;
  std::span<const float> input;  // frames samples per plug-in input, planar
  std::span<const BlockMidi> midi;
  std::span<const ParameterUpdate> updates;
  std::uint64_t start = 0;  // the block's first sample
};

// What runs the plug-in. Blocks are collected in the order they were submitted; the data a
// submitted block points at stays valid until that block has been collected.
class BlockProcessor {
 public:
  virtual ~BlockProcessor() = default;
  virtual std::expected<void, std::string> submit(const ProcessBlock& block) = 0;
  // The oldest submitted block's output: its frames samples per plug-in output, planar.
  virtual std::expected<void, std::string> collect(std::span<float> output) = 0;
};

struct RenderSettings {
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;
  RenderLength length;
  std::size_t depth = 1;  // blocks in flight, 1 to MAX_DEPTH
};

// Frames of output gathered so far, and of the whole render.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Renders every block of `planner`, whose length must be the settings' process frames; the
// plug-in inputs come from `input` (none: silence) through `map`, frames after its end being
// silence. The output goes to `output`, output frames long, with the first trim frames of the
// plug-in's output dropped; the sink is finished only when every block went well. When `stop`
// becomes true the render ends after the block in hand with the error INTERRUPTED.
std::expected<void, std::string> render_stream(BlockProcessor& processor, Planner& planner,
                                               const ChannelMap& map, FrameSource* input,
                                               FrameSink& output, const RenderSettings& settings,
                                               const ProgressFn& progress = {},
                                               const std::atomic<bool>* stop = nullptr);

inline constexpr const char* INTERRUPTED = "interrupted";

// render_stream from and to memory: returns the output planes.
std::expected<Planes, std::string> render(BlockProcessor& processor, Planner& planner,
                                          const ChannelMap& map, const Planes& input,
                                          const RenderSettings& settings,
                                          const ProgressFn& progress = {});

}  // namespace orvane::render
