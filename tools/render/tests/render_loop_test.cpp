#include "render/render_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fake_processor.hpp"

namespace orvane::render {
namespace {

using test::FakeProcessor;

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
