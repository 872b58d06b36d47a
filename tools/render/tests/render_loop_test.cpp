#include "render/render_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace orvane::render {
namespace {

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

struct Rendered {
  Planes planes;
  std::size_t max_in_flight = 0;
  std::vector<std::uint64_t> progress;
};

Rendered run(const Planes& input, std::uint32_t latency, std::size_t depth, MidiSequence midi,
             ResolvedParameters parameters) {
  const auto length = render_length({1000, input[0].size(), std::nullopt, {}, {}, latency});
  EXPECT_TRUE(length);
  auto planner = Planner::create({length->process_frames, 64, std::move(midi), parameters});
  EXPECT_TRUE(planner);
  FakeProcessor processor(2, latency, depth);
  Rendered out;
  auto planes = render(processor, *planner, {ChannelRule::pass, 2}, input, {2, 2, *length, depth},
                       [&](std::uint64_t done, std::uint64_t total) {
                         EXPECT_EQ(total, length->process_frames);
                         out.progress.push_back(done);
                       });
  EXPECT_TRUE(planes) << planes.error();
  if (planes) out.planes = std::move(*planes);
  out.max_in_flight = processor.max_in_flight;
  return out;
}

TEST(RenderLoopTest, DepthOneAndTwoGiveTheSameOutputWithTheLatencyTrimmed) {
  const std::size_t frames = 1000;  // 15 blocks of 64 and one of 40, before the latency
  Planes input(2, std::vector<float>(frames));
  for (std::size_t i = 0; i < frames; ++i) {
    input[0][i] = static_cast<float>(i);
    input[1][i] = -static_cast<float>(i);
  }
  const MidiSequence midi{{{100, {0xB0, 1, 50}}, {999, {0xB0, 1, 25}}}, 999};
  ResolvedParameters gain;
  gain.lanes = {{0, {{0, 0.5}, {640, 0.5}, {640, 0.25}}}};  // drops at block 10
  for (std::uint32_t latency : {0u, 1u, 64u, 100u}) {
    const Rendered one = run(input, latency, 1, midi, gain);
    const Rendered two = run(input, latency, 2, midi, gain);
    EXPECT_EQ(one.max_in_flight, 1u);
    EXPECT_EQ(two.max_in_flight, 2u);
    EXPECT_EQ(one.planes, two.planes) << "latency " << latency;
    ASSERT_EQ(one.planes.size(), 2u);
    ASSERT_EQ(one.planes[0].size(), frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const float g = i < 640 ? 0.5f : 0.25f;
      const float midi_level = i == 100 ? 0.5f : i == 999 ? 0.25f : 0.0f;
      ASSERT_EQ(one.planes[0][i], input[0][i] * g + midi_level)
          << "latency " << latency << " frame " << i;
      ASSERT_EQ(one.planes[1][i], input[1][i] * g + midi_level)
          << "latency " << latency << " frame " << i;
    }
    ASSERT_FALSE(one.progress.empty());
    EXPECT_EQ(one.progress.back(), frames + latency);
    EXPECT_TRUE(std::ranges::is_sorted(one.progress));
  }
}

TEST(RenderLoopTest, AProcessorFailureEndsTheRenderWithItsText) {
  const Planes input(2, std::vector<float>(500, 0.1f));
  const RenderLength length{500, 500, 0};
  for (std::size_t depth : {1u, 3u}) {
    auto planner = Planner::create({500, 64, {}, {}});
    ASSERT_TRUE(planner);
    FakeProcessor processor(2, 0, depth);
    processor.fail_at = 4;
    auto planes = render(processor, *planner, {ChannelRule::pass, 2}, input, {2, 2, length, depth});
    ASSERT_FALSE(planes);
    EXPECT_EQ(planes.error(), "the plug-in failed");
  }
}

TEST(RenderLoopTest, RefusesSettingsThatDoNotFitThePlan) {
  const Planes input(1, std::vector<float>(100));
  const struct {
    RenderSettings settings;
    ChannelMap map;
    const char* error;
  } cases[] = {
      {{1, 2, {100, 100, 0}, 0},
       {ChannelRule::duplicate, 1},
       "The pipelining depth must be 1 to 16"},
      {{1, 2, {100, 100, 0}, 17},
       {ChannelRule::duplicate, 1},
       "The pipelining depth must be 1 to 16"},
      {{1, 0, {100, 100, 0}, 1}, {ChannelRule::pass, 1}, "The plug-in has no audio outputs"},
      {{1, 2, {90, 100, 10}, 1},
       {ChannelRule::duplicate, 2},
       "The channel map and the plug-in's inputs disagree"},
      {{1, 2, {90, 101, 11}, 1}, {ChannelRule::pass, 1}, "The plan and the render length disagree"},
  };
  for (const auto& c : cases) {
    auto planner = Planner::create({100, 64, {}, {}});
    ASSERT_TRUE(planner);
    FakeProcessor processor(1, 0, 16);
    auto planes = render(processor, *planner, c.map, input, c.settings);
    ASSERT_FALSE(planes);
    EXPECT_EQ(planes.error(), c.error);
  }
}

TEST(RenderLoopTest, AnInstrumentGetsSilenceOnItsInputs) {
  auto planner = Planner::create({130, 64, {{{3, {0x90, 60, 100}}}, 3}, {}});
  ASSERT_TRUE(planner);
  FakeProcessor processor(2, 0, 1);
  auto planes =
      render(processor, *planner, {ChannelRule::silence, 2}, {}, {2, 2, {130, 130, 0}, 1});
  ASSERT_TRUE(planes) << planes.error();
  std::vector<float> expected(130, 0.0f);
  expected[3] = 1.0f;
  EXPECT_EQ((*planes)[0], expected);
}

}  // namespace
}  // namespace orvane::render
