#include "render/plan.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "render/midi_file.hpp"
#include "smf_bytes.hpp"

namespace orvane::render {
namespace {

struct Placed {
  std::uint64_t block;
  BlockMidi event;
  bool operator==(const Placed&) const = default;
};

void PrintTo(const Placed& p, std::ostream* os) {
  *os << "block " << p.block << " delta " << p.event.delta << " status "
      << int(p.event.message.status) << " data " << int(p.event.message.data1);
}

std::vector<Block> plan(std::uint64_t total, std::uint32_t block_size, MidiSequence midi,
                        ResolvedParameters parameters = {}, PlanStats* stats = nullptr) {
  auto planner = Planner::create({total, block_size, std::move(midi), std::move(parameters)});
  EXPECT_TRUE(planner) << planner.error();
  if (!planner) return {};
  auto blocks = all_blocks(*planner);
  if (stats) *stats = planner->stats();
  return blocks;
}

std::vector<Placed> placed(const std::vector<Block>& blocks) {
  std::vector<Placed> out;
  for (const Block& block : blocks) {
    for (const BlockMidi& event : block.midi) out.push_back({block.index, event});
  }
  return out;
}

MidiMessage cc(std::uint8_t value) { return {0xB0, 1, value}; }

TEST(PlanTest, BlocksCoverTheRenderWithAShortLastBlock) {
  const auto blocks = plan(200, 64, {});
  ASSERT_EQ(blocks.size(), 4u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].index, i);
    EXPECT_EQ(blocks[i].start, i * 64);
    EXPECT_EQ(blocks[i].frames, i < 3 ? 64u : 8u);
  }
}

TEST(PlanTest, EachEventLandsInItsBlockAtItsOffset) {
  const auto blocks =
      plan(256, 64,
           {{{0, cc(0)}, {63, cc(1)}, {64, cc(2)}, {130, cc(3)}, {130, cc(4)}, {255, cc(5)}}, 255});
  EXPECT_EQ(placed(blocks), (std::vector<Placed>{{0, {0, cc(0)}},
                                                 {0, {63, cc(1)}},
                                                 {1, {0, cc(2)}},
                                                 {2, {2, cc(3)}},
                                                 {2, {2, cc(4)}},
                                                 {3, {63, cc(5)}}}));
}

TEST(PlanTest, BlockSizeOfOneAndTheLargestBlock) {
  EXPECT_EQ(placed(plan(3, 1, {{{2, cc(9)}}, 2})), (std::vector<Placed>{{2, {0, cc(9)}}}));
  EXPECT_EQ(placed(plan(20000, 8192, {{{8191, cc(1)}, {8192, cc(2)}}, 8192})),
            (std::vector<Placed>{{0, {8191, cc(1)}}, {1, {0, cc(2)}}}));
  for (std::uint32_t size : {0u, 8193u}) {
    auto planner = Planner::create({100, size, {}, {}});
    ASSERT_FALSE(planner);
    EXPECT_EQ(planner.error(), "The block size must be 1 to 8192 frames");
  }
}

TEST(PlanTest, EventsOfAMidiFileLandAtTheirSamplesAcrossATempoChange) {
  using namespace test;
  // 480 ticks a quarter; the tempo halves the quarter to 0.25 s at tick 480.
  const std::string bytes =
      header(1, 2, 480) +
      track(vlq(0) + tempo(500000) + vlq(480) + tempo(250000) + vlq(0) + END_OF_TRACK) +
      track(vlq(479) + test::bytes({0x90, 60, 100}) + vlq(1) + test::bytes({0x90, 62, 100}) +
            vlq(480) + test::bytes({0x80, 60, 0, 1, 0x80, 62, 0, 0}) + END_OF_TRACK);
  auto file = parse_midi_file(bytes);
  ASSERT_TRUE(file) << file.error();
  // At 44.1 kHz: tick 479 is 479/960 s = 22003.9 samples, tick 480 is 22050; tick 960 is
  // 0.5 s + 0.25 s = 33075 and tick 961 is 33075 + 22.97 = 33098.
  const auto blocks = plan(40000, 512, to_sequence(*file, 44100));
  EXPECT_EQ(placed(blocks), (std::vector<Placed>{{42, {22004 % 512, {0x90, 60, 100}}},
                                                 {43, {22050 % 512, {0x90, 62, 100}}},
                                                 {64, {33075 % 512, {0x80, 60, 0}}},
                                                 {64, {33098 % 512, {0x80, 62, 0}}}}));
}

TEST(PlanTest, ANoteStillOnAtTheEndOfTheMidiIsEndedThere) {
  const auto blocks = plan(1000, 64, {{{10, {0x90, 60, 100}}, {20, {0x92, 67, 1}}}, 700});
  EXPECT_EQ(placed(blocks), (std::vector<Placed>{{0, {10, {0x90, 60, 100}}},
                                                 {0, {20, {0x92, 67, 1}}},
                                                 {10, {700 % 64, {0x80, 60, 0}}},
                                                 {10, {700 % 64, {0x82, 67, 0}}}}));
}

TEST(PlanTest, EventsBeyondAFullBlockWaitForTheNextAtOffsetZero) {
  // Event i carries its number in its two data bytes, so that order can be checked.
  const auto numbered = [](int i) {
    return MidiMessage{0xB0, static_cast<std::uint8_t>(i / 128),
                       static_cast<std::uint8_t>(i % 128)};
  };
  MidiSequence midi;
  for (int i = 0; i < 1040; ++i) midi.events.push_back({10, numbered(i)});
  midi.events.push_back({70, cc(127)});
  midi.end_sample = 70;
  PlanStats stats;
  const auto blocks = plan(256, 64, midi, {}, &stats);
  ASSERT_EQ(blocks[0].midi.size(), MAX_BLOCK_EVENTS);
  EXPECT_EQ(blocks[0].midi.back(), (BlockMidi{10, numbered(1023)}));
  std::vector<BlockMidi> next;
  for (int i = 1024; i < 1040; ++i) next.push_back({0, numbered(i)});
  next.push_back({6, cc(127)});
  EXPECT_EQ(blocks[1].midi, next);
  EXPECT_EQ(stats.delayed_events, 16u);
  EXPECT_EQ(stats.dropped_events, 0u);
}

TEST(PlanTest, EventsAtOrAfterTheEndAreCountedAsDropped) {
  PlanStats stats;
  const auto blocks = plan(128, 64, {{{127, cc(1)}, {128, cc(2)}, {500, cc(3)}}, 500}, {}, &stats);
  EXPECT_EQ(placed(blocks), (std::vector<Placed>{{1, {63, cc(1)}}}));
  EXPECT_EQ(stats.dropped_events, 2u);
}

TEST(PlanTest, RefusesUnorderedEvents) {
  auto planner = Planner::create({100, 10, {{{5, cc(1)}, {4, cc(2)}}, 5}, {}});
  ASSERT_FALSE(planner);
  EXPECT_EQ(planner.error(), "MIDI events must be in time order");
}

TEST(PlanTest, FirstBlockSetsEverythingLaterBlocksOnlyChangedValues) {
  ResolvedParameters parameters;
  parameters.fixed = {{1, 0.25}, {4, 1.0}};
  // Parameter 0 ramps from 0 at sample 100 to 1 at sample 300; parameter 2 stays put.
  parameters.lanes = {{0, {{100, 0.0}, {300, 1.0}}}, {2, {{0, 0.5}, {1000, 0.5}}}};
  const auto blocks = plan(500, 100, {}, parameters);
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0].updates,
            (std::vector<ParameterUpdate>{{1, 0.25}, {4, 1.0}, {0, 0.0}, {2, 0.5}}));
  EXPECT_EQ(blocks[1].updates, (std::vector<ParameterUpdate>{}));  // still 0 at sample 100
  EXPECT_EQ(blocks[2].updates, (std::vector<ParameterUpdate>{{0, 0.5}}));
  EXPECT_EQ(blocks[3].updates, (std::vector<ParameterUpdate>{{0, 1.0}}));
  EXPECT_EQ(blocks[4].updates, (std::vector<ParameterUpdate>{}));
}

}  // namespace
}  // namespace orvane::render
