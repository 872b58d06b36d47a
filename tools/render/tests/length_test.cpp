#include "render/length.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::render {
namespace {

Duration seconds(double s) { return {s, std::nullopt}; }
Duration samples(std::uint64_t n) { return {0, n}; }

TEST(RenderLengthTest, ExplicitLengthThenInputThenMidiWithTheirTails) {
  const struct {
    const char* what;
    LengthRequest request;
    std::uint64_t output;
  } cases[] = {
      {"an effect renders its input", {48000, 1000, std::nullopt, {}, {}, 0}, 1000},
      {"an effect with a tail", {48000, 1000, std::nullopt, {}, seconds(0.5), 0}, 25000},
      {"input wins over the MIDI's end", {48000, 1000, 90000, {}, {}, 0}, 1000},
      {"an instrument: MIDI end plus two seconds", {48000, {}, 500, {}, {}, 0}, 96500},
      {"an instrument with its own tail", {48000, {}, 500, {}, samples(10), 0}, 510},
      {"an instrument with no tail", {48000, {}, 500, {}, seconds(0), 0}, 500},
      {"an explicit length", {44100, 1000, 500, seconds(1.5), {}, 0}, 66150},
      {"an explicit length in samples", {44100, {}, {}, samples(7), {}, 0}, 7},
  };
  for (const auto& c : cases) {
    auto length = render_length(c.request);
    ASSERT_TRUE(length) << c.what << ": " << length.error();
    EXPECT_EQ(length->output_frames, c.output) << c.what;
    EXPECT_EQ(length->process_frames, c.output) << c.what;
    EXPECT_EQ(length->trim_frames, 0u) << c.what;
  }
}

TEST(RenderLengthTest, LatencyIsRenderedLongerAndTrimmed) {
  auto length = render_length({48000, 1000, std::nullopt, {}, {}, 64});
  ASSERT_TRUE(length);
  EXPECT_EQ(length->output_frames, 1000u);
  EXPECT_EQ(length->process_frames, 1064u);
  EXPECT_EQ(length->trim_frames, 64u);
}

TEST(RenderLengthTest, RefusesWhatGivesNoLength) {
  const struct {
    LengthRequest request;
    const char* error;
  } cases[] = {
      {{48000, {}, {}, {}, {}, 0},
       "Nothing gives the render a length: give an input file, MIDI or a length"},
      {{48000, 10, {}, seconds(1), seconds(1), 0}, "Give either a length or a tail, not both"},
      {{48000, 0, {}, {}, {}, 0}, "The render would be empty"},
      {{48000, {}, 0, {}, seconds(0), 0}, "The render would be empty"},
  };
  for (const auto& c : cases) {
    auto length = render_length(c.request);
    ASSERT_FALSE(length) << c.error;
    EXPECT_EQ(length.error(), c.error);
  }
}

TEST(DurationTest, SecondsOrSamples) {
  const struct {
    const char* text;
    std::uint64_t frames_at_48k;
  } cases[] = {{"2.5", 120000}, {"2.5s", 120000}, {"0", 0}, {"96000samples", 96000}, {"1e-3", 48}};
  for (const auto& c : cases) {
    auto duration = parse_duration(c.text);
    ASSERT_TRUE(duration) << c.text << ": " << duration.error();
    EXPECT_EQ(duration->frames(48000), c.frames_at_48k) << c.text;
  }
  for (const char* bad : {"", "s", "samples", "-1", "1.5samples", "2 s", "inf", "2m", "1e300"}) {
    EXPECT_FALSE(parse_duration(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvane::render
