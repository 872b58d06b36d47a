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
  return {};
}

// Writes the part of a block's output that survives the latency trim.
std::expected<void, std::string> gather(const Block& block, std::span<const float> output,
                                        const RenderLength& length, std::uint32_t outputs,
                                        std::vector<const float*>& planes, FrameSink& sink) {
  const std::uint64_t first = std::max(block.start, length.trim_frames);
  const std::uint64_t last =
      std::min(block.start + block.frames, length.trim_frames + length.output_frames);
  if (first >= last) return {};
  for (std::uint32_t k = 0; k < outputs; ++k) {
    planes[k] = output.data() + k * block.frames + (first - block.start);
  }
  return sink.write(planes, last - first);
}

// The input's frames of one block, from the stream, mapped onto the plug-in's inputs.
class InputReader {
 public:
  InputReader(FrameSource* source, std::uint32_t block_size)
      : source_(source),
        staging_(source ? source->channels() : 0, std::vector<float>(block_size)),
        planes_(staging_.size()) {
    for (std::size_t k = 0; k < staging_.size(); ++k) planes_[k] = staging_[k].data();
  }

  std::expected<void, std::string> fill(const ChannelMap& map, std::uint32_t frames,
                                        std::span<float> dest) {
    if (!source_) {
      fill_inputs(map, {}, 0, frames, dest);
      return {};
    }
    std::size_t got = 0;
    if (!ended_) {
      auto read = source_->read(planes_, frames);
      if (!read) return std::unexpected(read.error());
      got = *read;
      ended_ = got < frames;
    }
    for (auto& plane : staging_) std::fill(plane.begin() + got, plane.end(), 0.0f);
    fill_inputs(map, staging_, 0, frames, dest);
    return {};
  }

 private:
  FrameSource* source_;
  Planes staging_;
  std::vector<float*> planes_;
  bool ended_ = false;
};

}  // namespace

std::expected<void, std::string> render_stream(BlockProcessor& processor, Planner& planner,
                                               const ChannelMap& map, FrameSource* input,
                                               FrameSink& sink, const RenderSettings& settings,
                                               const ProgressFn& progress,
                                               const std::atomic<bool>* stop) {
  if (auto ok = check(planner, map, settings); !ok) return std::unexpected(ok.error());
  std::vector<Slot> slots(settings.depth);
  std::vector<float> output(std::size_t{planner.block_size()} * settings.outputs);
  std::vector<const float*> planes(settings.outputs);
  InputReader reader(input, planner.block_size());
  std::size_t head = 0;
  std::size_t in_flight = 0;
  std::uint64_t done = 0;
  for (;;) {
    while (in_flight < slots.size()) {
      Slot& slot = slots[(head + in_flight) % slots.size()];
      if (!planner.next(slot.block)) break;
      const Block& block = slot.block;
      slot.input.resize(std::size_t{block.frames} * settings.inputs);
      if (auto filled = reader.fill(map, block.frames, slot.input); !filled) return filled;
      auto sent =
          processor.submit(
          {block.index, block.frames, slot.input, block.midi, block.updates, block.start});
      if (!sent) return std::unexpected(sent.error());
      ++in_flight;
    }
    if (in_flight == 0) break;
    const Block& block = slots[head].block;
    const std::span<float> out(output.data(), std::size_t{block.frames} * settings.outputs);
    if (auto got = processor.collect(out); !got) return std::unexpected(got.error());
    if (auto written = gather(block, out, settings.length, settings.outputs, planes, sink);
        !written) {
      return written;
    }
    head = (head + 1) % slots.size();
    --in_flight;
    done += block.frames;
    if (progress) progress(done, planner.total_frames());
    if (stop && stop->load(std::memory_order_relaxed)) return fail(INTERRUPTED);
  }
  return sink.finish();
}

std::expected<Planes, std::string> render(BlockProcessor& processor, Planner& planner,
                                          const ChannelMap& map, const Planes& input,
                                          const RenderSettings& settings,
                                          const ProgressFn& progress) {
  if (settings.outputs > 0 &&
      settings.length.output_frames > MAX_AUDIO_SAMPLES / settings.outputs) {
    return fail("The render of " + std::to_string(settings.length.output_frames) + " frames × " +
                std::to_string(settings.outputs) + " channels is longer than the " +
                std::to_string(MAX_AUDIO_SAMPLES) + " samples held in memory");
  }
  PlanesSource source(input);
  PlanesSink sink(settings.outputs, settings.length.output_frames);
  auto rendered = render_stream(processor, planner, map, input.empty() ? nullptr : &source, sink,
                                settings, progress);
  if (!rendered) return std::unexpected(rendered.error());
  return sink.take();
}

}  // namespace orvane::render
