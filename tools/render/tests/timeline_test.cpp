// The render's musical time, the MIDI the plug-in sends written back on it, the plug-in outputs
// chosen and a sidechain beside the input, and blocks split where automation changes.
#include <gtest/gtest.h>

#include "render/layout.hpp"
#include "render/midi_file.hpp"
#include "render/midi_out.hpp"
#include "render/plan.hpp"
#include "render/timeline.hpp"
#include "smf_bytes.hpp"

namespace orvane::render {
namespace {

namespace smf = test;

TEST(Timeline, BeatsFollowTheTempoMapAndBack) {
  const Timeline steady = Timeline::constant(90, {}, 48000);
  EXPECT_DOUBLE_EQ(steady.at(32000).ppq, 1.0);  // 2/3 s a beat
  EXPECT_DOUBLE_EQ(steady.sample_at(3), 96000);
  // 120 per minute for one beat (480 ticks), then 60.
  const auto file = parse_midi_file(smf::header(0, 1, 480) +
                                    smf::track(smf::vlq(480) + smf::tempo(1000000) +
                                               smf::vlq(0) + smf::END_OF_TRACK));
  ASSERT_TRUE(file) << file.error();
  const Timeline mapped = Timeline::from_midi_file(*file, {3, 4}, 48000);
  EXPECT_EQ(mapped.segments().size(), 2u);
  EXPECT_DOUBLE_EQ(mapped.at(24000).ppq, 1.0);
  EXPECT_DOUBLE_EQ(mapped.at(24000).tempo, 60.0);
  EXPECT_DOUBLE_EQ(mapped.at(12000).tempo, 120.0);
  EXPECT_DOUBLE_EQ(mapped.at(72000).ppq, 2.0);
  EXPECT_DOUBLE_EQ(mapped.sample_at(2.5), 96000);
  EXPECT_EQ(mapped.meter(), (TimeSignature{3, 4}));
}

TEST(Timeline, TempoAndMeterTexts) {
  EXPECT_EQ(parse_time_signature("7/8"), (TimeSignature{7, 8}));
  EXPECT_EQ(parse_tempo("97.5"), 97.5);
  for (const char* bad : {"4/3", "0/4", "4", "4/0", "257/4", "4/4x", ""}) {
    EXPECT_FALSE(parse_time_signature(bad)) << bad;
  }
  for (const char* bad : {"0", "-5", "10001", "nan", "120bpm"}) EXPECT_FALSE(parse_tempo(bad)) << bad;
}

TEST(MidiOut, TheWrittenFileReadsBackAtTheSameTicks) {
  const auto file = parse_midi_file(smf::header(0, 1, 96) +
                                    smf::track(smf::vlq(0) + smf::tempo(600000) + smf::vlq(96) +
                                               smf::tempo(300000) + smf::vlq(0) + smf::END_OF_TRACK));
  ASSERT_TRUE(file);
  const Timeline timeline = Timeline::from_midi_file(*file, {}, 44100);
  std::vector<TimedMidi> sent;
  for (std::uint64_t tick : {0, 37, 96, 150, 1000}) {
    const double sample = timeline.sample_at(static_cast<double>(tick) / 96);
    sent.push_back({static_cast<std::uint64_t>(sample + 0.5), {0x90, static_cast<std::uint8_t>(tick % 128), 1}});
  }
  sent.push_back({10, {0xF8, 0, 0}});  // a real-time message: left out
  sent.push_back({sent[1].sample, {0xC0, 5, 0}});  // one data byte, after the note at its sample
  const auto written = parse_midi_file(midi_file_bytes(sent, timeline, 96, 200000));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->timing.ticks_per_quarter, 96);
  EXPECT_EQ(written->tempo.size(), 2u);
  const std::vector<std::uint64_t> ticks{0, 37, 37, 96, 150, 1000};
  ASSERT_EQ(written->events.size(), ticks.size());
  for (std::size_t k = 0; k < ticks.size(); ++k) EXPECT_EQ(written->events[k].tick, ticks[k]) << k;
  EXPECT_EQ(written->events[2].message, (MidiMessage{0xC0, 5, 0}));
}

TEST(Layout, OutputListsAndTheirLimits) {
  EXPECT_EQ(parse_output_list("3,1"), (std::vector<std::uint32_t>{2, 0}));
  for (const char* bad : {"", "0", "1,,2", "1,1", "x", "2,"}) {
    EXPECT_FALSE(parse_output_list(bad)) << bad;
  }
  EXPECT_EQ(chosen_outputs({}, 3), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(chosen_outputs({5}, 3).error(), "The plug-in has 3 outputs; there is no output 6");
}

TEST(Layout, ASidechainRunsBesideTheInputAndChosenOutputsAreWritten) {
  const Planes main{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
  const Planes side{{0.5f, 0.25f}, {9, 9}};
  auto both = with_sidechain(std::make_unique<PlanesSource>(main), side, 1);
  ASSERT_EQ(both->channels(), 3u);
  std::vector<std::vector<float>> got(3, std::vector<float>(3));
  std::vector<float*> planes{got[0].data(), got[1].data(), got[2].data()};
  ASSERT_EQ(both->read(planes, 3), 3u);
  EXPECT_EQ(got[2], (std::vector<float>{0.5f, 0.25f, 0}));  // silence after its end
  ASSERT_EQ(both->read(planes, 3), 2u);
  EXPECT_EQ(got[0][1], 5);
  EXPECT_EQ(got[2][0], 0);

  auto memory = std::make_unique<PlanesSink>(2, 2);
  PlanesSink* kept = memory.get();
  auto chosen = selecting(std::move(memory), {2, 0});
  const float a[] = {1, 2}, b[] = {3, 4}, c[] = {5, 6};
  const std::vector<const float*> three{a, b, c};
  ASSERT_TRUE(chosen->write(three, 2));
  EXPECT_EQ(kept->take(), (Planes{{5, 6}, {1, 2}}));
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> spans(PlanRequest request) {
  auto planner = Planner::create(std::move(request));
  EXPECT_TRUE(planner) << planner.error();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  for (const Block& block : all_blocks(*planner)) out.emplace_back(block.start, block.frames);
  return out;
}

TEST(PlanSplit, BlocksSplitWhereAutomationChangesDownToTheMinimum) {
  using Spans = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  // A step at 700, inside the second block of 512.
  ResolvedParameters step;
  step.lanes.push_back({0, {{0, 0.2}, {700, 0.2}, {700, 0.8}}});
  EXPECT_EQ(spans({1500, 512, {}, step, 16}), (Spans{{0, 512}, {512, 188}, {700, 324}, {1024, 476}}));
  // Without a minimum split, blocks stay on the grid as ever.
  EXPECT_EQ(spans({1500, 512, {}, step, 0}), (Spans{{0, 512}, {512, 512}, {1024, 476}}));
  // A step closer to a block's start than the minimum waits for it.
  EXPECT_EQ(spans({1024, 512, {}, step, 256}), (Spans{{0, 512}, {512, 256}, {768, 256}}));
  // A ramp from 100 to 300 changes every sample: parts of the minimum while it runs.
  ResolvedParameters ramp;
  ramp.lanes.push_back({0, {{100, 0}, {300, 1}}});
  EXPECT_EQ(spans({512, 512, {}, ramp, 64}),
            (Spans{{0, 100}, {100, 64}, {164, 64}, {228, 64}, {292, 64}, {356, 156}}));
}

TEST(PlanSplit, EachPartCarriesItsValueAndItsMidi) {
  ResolvedParameters step;
  step.lanes.push_back({3, {{0, 0.25}, {300, 0.25}, {300, 1}}});
  MidiSequence midi{{{299, {0x90, 60, 1}}, {300, {0x90, 61, 1}}}, 512};
  auto planner = Planner::create({512, 512, midi, step, 1});
  ASSERT_TRUE(planner);
  const std::vector<Block> blocks = all_blocks(*planner);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].updates, (std::vector<ParameterUpdate>{{3, 0.25}}));
  EXPECT_EQ(blocks[1].updates, (std::vector<ParameterUpdate>{{3, 1.0}}));
  ASSERT_EQ(blocks[0].midi.size(), 1u);
  EXPECT_EQ(blocks[0].midi[0].delta, 299u);
  ASSERT_GE(blocks[1].midi.size(), 1u);
  EXPECT_EQ(blocks[1].midi[0], (BlockMidi{0, {0x90, 61, 1}}));
}

}  // namespace
}  // namespace orvane::render
