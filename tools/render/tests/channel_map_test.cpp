#include "render/channel_map.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::render {
namespace {

struct MapCase {
  std::optional<std::uint32_t> file;
  std::uint32_t inputs;
  bool instrument;
  bool mix;
  std::optional<ChannelRule> rule;  // none: refused with `error`
  const char* error;
};

TEST(ChannelMapTest, OneRuleForEveryPairOfCounts) {
  const MapCase cases[] = {
      {1, 1, false, false, ChannelRule::pass, ""},
      {2, 2, false, false, ChannelRule::pass, ""},
      {1, 2, false, false, ChannelRule::duplicate, ""},
      {2, 1, false, true, ChannelRule::mix, ""},
      {6, 1, false, true, ChannelRule::mix, ""},
      {std::nullopt, 0, false, false, ChannelRule::silence, ""},
      {std::nullopt, 2, true, false, ChannelRule::silence, ""},
      {2, 1, false, false, std::nullopt,
       "The input file has 2 channels and the plug-in one input: ask for a mix to average them"},
      {3, 2, false, true, std::nullopt,
       "The input file has 3 channels and the plug-in 2 inputs: no rule maps one onto the other"},
      {std::nullopt, 2, false, false, std::nullopt,
       "The plug-in is an effect with 2 audio inputs: give it an input file"},
      {2, 0, true, false, std::nullopt,
       "The plug-in has no audio inputs: render it without an input file"},
  };
  for (const MapCase& c : cases) {
    auto map = map_channels({c.file, c.inputs, c.instrument, c.mix});
    const std::string what =
        std::to_string(c.file.value_or(99)) + " into " + std::to_string(c.inputs);
    if (c.rule) {
      ASSERT_TRUE(map) << what << ": " << map.error();
      EXPECT_EQ(map->rule, *c.rule) << what;
      EXPECT_EQ(map->inputs, c.inputs) << what;
    } else {
      ASSERT_FALSE(map) << what;
      EXPECT_EQ(map.error(), c.error);
    }
  }
}

std::vector<float> fill(const ChannelMap& map, const Planes& source, std::uint64_t start,
                        std::uint32_t frames) {
  std::vector<float> dest(std::size_t{frames} * map.inputs, -9.0f);
  fill_inputs(map, source, start, frames, dest);
  return dest;
}

TEST(ChannelMapTest, FillsPlanarInputsWithSilencePastTheEnd) {
  const Planes stereo{{1, 2, 3}, {4, 5, 6}};
  const Planes mono{{1, 2, 3}};
  const Planes three{{3, 3}, {0, 6}, {6, 0}};
  using V = std::vector<float>;
  EXPECT_EQ(fill({ChannelRule::pass, 2}, stereo, 1, 3), (V{2, 3, 0, 5, 6, 0}));
  EXPECT_EQ(fill({ChannelRule::duplicate, 2}, mono, 0, 2), (V{1, 2, 1, 2}));
  EXPECT_EQ(fill({ChannelRule::mix, 1}, stereo, 0, 4), (V{2.5, 3.5, 4.5, 0}));
  EXPECT_EQ(fill({ChannelRule::mix, 1}, three, 0, 2), (V{3, 3}));
  EXPECT_EQ(fill({ChannelRule::silence, 2}, {}, 0, 2), (V{0, 0, 0, 0}));
  EXPECT_EQ(fill({ChannelRule::pass, 2}, stereo, 7, 2), (V{0, 0, 0, 0}));
}

}  // namespace
}  // namespace orvane::render
