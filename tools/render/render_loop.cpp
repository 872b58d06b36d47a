#include "render/render_loop.hpp"

#include <algorithm>
#include <vector>

#include "core/fail.hpp"

namespace orvane::render {

namespace {

// A block in flight and the buffers it points at.
struct Slot {
  Block block;
  std::vector<float> input;
};

std::expected<void, std::string> check(const Planner& planner, const ChannelMap& map,
                                       const RenderSettings& settings) {
  if (settings.depth == 0 || settings.depth > MAX_DEPTH) {
    return fail("The pipelining depth must be 1 to " + std::to_string(MAX_DEPTH));
  }
  if (settings.outputs == 0) return fail("The plug-in has no audio outputs");
  if (map.inputs != settings.inputs)
    return fail("The channel map and the plug-in's inputs disagree");
  if (planner.total_frames() != settings.length.process_frames) {
    return fail("The plan and the render length disagree");
  }
  if (settings.length.output_frames > MAX_AUDIO_SAMPLES / settings.outputs) {
    return fail("The render of " + std::to_string(settings.length.output_frames) + " frames × " +
                std::to_string(settings.outputs) + " channels is longer than the " +
                std::to_string(MAX_AUDIO_SAMPLES) + " samples held in memory");
  }
  return {};
}

// Copies the part of a block's output that survives the latency trim.
void gather(const Block& block, std::span<const float> output, const RenderLength& length,
            Planes& planes) {
  const std::uint64_t first = std::max(block.start, length.trim_frames);
  const std::uint64_t last =
      std::min(block.start + block.frames, length.trim_frames + length.output_frames);
  if (first >= last) return;
  for (std::size_t k = 0; k < planes.size(); ++k) {
    const auto from =
        output.begin() + static_cast<std::ptrdiff_t>(k * block.frames + (first - block.start));
    std::copy_n(from, last - first, planes[k].begin() + (first - length.trim_frames));
  }
}

}  // namespace

std::expected<Planes, std::string> render(BlockProcessor& processor, Planner& planner,
                                          const ChannelMap& map, const Planes& input,
                                          const RenderSettings& settings,
                                          const ProgressFn& progress) {
  if (auto ok = check(planner, map, settings); !ok) return std::unexpected(ok.error());
  Planes planes(settings.outputs, std::vector<float>(settings.length.output_frames));
  std::vector<Slot> slots(settings.depth);
  std::vector<float> output(std::size_t{planner.block_size()} * settings.outputs);
  std::size_t head = 0;
  std::size_t in_flight = 0;
  std::uint64_t done = 0;
  for (;;) {
    while (in_flight < slots.size()) {
      Slot& slot = slots[(head + in_flight) % slots.size()];
      if (!planner.next(slot.block)) break;
      const Block& block = slot.block;
      slot.input.resize(std::size_t{block.frames} * settings.inputs);
      fill_inputs(map, input, block.start, block.frames, slot.input);
      auto sent =
          processor.submit({block.index, block.frames, slot.input, block.midi, block.updates});
      if (!sent) return std::unexpected(sent.error());
      ++in_flight;
    }
    if (in_flight == 0) break;
    const Block& block = slots[head].block;
    const std::span<float> out(output.data(), std::size_t{block.frames} * settings.outputs);
    if (auto got = processor.collect(out); !got) return std::unexpected(got.error());
    gather(block, out, settings.length, planes);
    head = (head + 1) % slots.size();
    --in_flight;
    done += block.frames;
    if (progress) progress(done, planner.total_frames());
  }
  return planes;
}

}  // namespace orvane::render
