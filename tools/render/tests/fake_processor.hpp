// A block processor that stands in for a plug-in in tests.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "render/render_loop.hpp"

namespace orvane::render::test {

// A stereo plug-in stand-in: output is input times a gain, delayed by `latency` frames; a
// parameter update to 0 sets the gain, and each MIDI event adds data2 / 100 at its frame to
// both outputs, so that misplaced events and updates change the output.
class FakeProcessor : public BlockProcessor {
 public:
  FakeProcessor(std::uint32_t inputs, std::size_t latency, std::size_t depth)
      : inputs_(inputs), delay_(2, std::deque<float>(latency, 0.0f)), depth_(depth) {}

  std::expected<void, std::string> submit(const ProcessBlock& block) override {
    if (pending_.size() >= depth_) return std::unexpected("more blocks in flight than asked");
    if (block.index != submitted_++) return std::unexpected("blocks out of order");
    pending_.push_back(block);
    max_in_flight = std::max(max_in_flight, pending_.size());
    return {};
  }

  std::expected<void, std::string> collect(std::span<float> output) override {
    if (pending_.empty()) return std::unexpected("nothing in flight");
    if (fail_at && *fail_at == collected_) return std::unexpected("the plug-in failed");
    ++collected_;
    // Reads the block's data only now, so that buffers reused too early show up.
    const ProcessBlock block = pending_.front();
    pending_.pop_front();
    for (const ParameterUpdate& update : block.updates) {
      if (update.index == 0) gain_ = static_cast<float>(update.value);
    }
    std::vector<float> extra(block.frames, 0.0f);
    for (const BlockMidi& event : block.midi) extra.at(event.delta) += event.message.data2 / 100.0f;
    if (output.size() != std::size_t{block.frames} * 2) return std::unexpected("bad output size");
    for (std::size_t k = 0; k < 2; ++k) {
      for (std::uint32_t i = 0; i < block.frames; ++i) {
        const float in = inputs_ ? block.input[(k % inputs_) * block.frames + i] : 0.0f;
        delay_[k].push_back(in * gain_ + extra[i]);
        output[k * block.frames + i] = delay_[k].front();
        delay_[k].pop_front();
      }
    }
    return {};
  }

  std::size_t max_in_flight = 0;
  std::optional<std::uint64_t> fail_at;

 private:
  std::uint32_t inputs_;
  std::vector<std::deque<float>> delay_;
  std::size_t depth_;
  std::deque<ProcessBlock> pending_;
  std::uint64_t submitted_ = 0;
  std::uint64_t collected_ = 0;
  float gain_ = 1.0f;
};

}  // namespace orvane::render::test
