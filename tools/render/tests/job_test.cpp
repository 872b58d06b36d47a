#include "render/job.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "fake_processor.hpp"
#include "temp_dir.hpp"

namespace orvane::render {
namespace {

using test::FakeProcessor;
using test::TempDir;

// Loads, plans against `plugin`, renders on the fake processor and writes, as a command would.
std::expected<void, std::string> render_files(const RenderOptions& options,
                                              const PluginShape& plugin) {
  auto sources = load_sources(options);
  if (!sources) return std::unexpected(sources.error());
  auto job = plan_render(options, *sources, plugin);
  if (!job) return std::unexpected(job.error());
  FakeProcessor processor(plugin.inputs, plugin.latency_frames, options.depth);
  auto planes = run_render(*job, *sources, processor);
  if (!planes) return std::unexpected(planes.error());
  return write_output(options, *sources, *planes);
}

TEST(RenderJobTest, AnEffectKeepsItsInputsLengthRateAndFormat) {
  TempDir dir;
  // Even 16-bit steps, so that half of each is a 16-bit step too.
  Planes input(2, std::vector<float>(1000));
  for (std::size_t i = 0; i < 1000; ++i) {
    input[0][i] = static_cast<float>((static_cast<int>(i) * 2 - 1000) * 2) / 32768.0f;
    input[1][i] = -input[0][i];
  }
  ASSERT_TRUE(write_audio_file(dir / "in.wav", input, 44100, FileType::wav, SampleFormat::int16));
  RenderOptions options;
  options.input = dir / "in.wav";
  options.output = dir / "out.wav";
  options.settings = {{{std::string("Gain")}, 0.5}};
  options.block_size = 100;
  ASSERT_TRUE(render_files(options, {2, 2, false, 37, {"Gain"}}));

  auto out = read_audio_file(dir / "out.wav");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->sample_rate, 44100u);
  EXPECT_EQ(out->format, SampleFormat::int16);
  ASSERT_EQ(out->channels.size(), 2u);
  ASSERT_EQ(out->frames(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(out->channels[0][i], input[0][i] * 0.5f) << i;
    ASSERT_EQ(out->channels[1][i], input[1][i] * 0.5f) << i;
  }
}

TEST(RenderJobTest, AnInstrumentRendersItsMidiAndTwoSecondsIntoFlac) {
  TempDir dir;
  std::ofstream(dir / "notes.json")
      << R"({"time": "samples", "events": [[480, [144, 60, 50]], [960, [128, 60, 25]]]})";
  RenderOptions options;
  options.midi_list = dir / "notes.json";
  options.output = dir / "out.flac";
  ASSERT_TRUE(render_files(options, {0, 2, true, 0, {}}));

  auto out = read_audio_file(dir / "out.flac");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->sample_rate, DEFAULT_SAMPLE_RATE);
  EXPECT_EQ(out->format, SampleFormat::int24);
  ASSERT_EQ(out->frames(), 960u + 2 * DEFAULT_SAMPLE_RATE);
  std::vector<float> expected(out->frames(), 0.0f);
  expected[480] = 0.5f;
  expected[960] = 0.25f;
  EXPECT_EQ(out->channels[1], expected);
}

TEST(RenderJobTest, APluginAtAnotherRateIsFedAndHeardAtTheInputsRate) {
  TempDir dir;
  Planes input(1, std::vector<float>(44100));
  for (std::size_t i = 0; i < input[0].size(); ++i) {
    input[0][i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 44100));
  }
  ASSERT_TRUE(
      write_audio_file(dir / "in.aiff", input, 44100, FileType::aiff, SampleFormat::float32));
  RenderOptions options;
  options.input = dir / "in.aiff";
  options.output = dir / "out.wav";
  options.sample_rate = 96000;
  auto sources = load_sources(options);
  ASSERT_TRUE(sources) << sources.error();
  EXPECT_EQ(sources->plugin_rate, 96000u);
  EXPECT_EQ(sources->input->frames(), 96000u);
  ASSERT_TRUE(render_files(options, {2, 2, false, 0, {}}));

  auto out = read_audio_file(dir / "out.wav");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->sample_rate, 44100u);
  EXPECT_EQ(out->format, SampleFormat::float32);
  ASSERT_EQ(out->frames(), 44100u);
  double worst = 0;
  for (std::size_t i = 500; i < 43600; ++i) {
    worst = std::max(worst, std::abs(double(out->channels[1][i]) - input[0][i]));
  }
  EXPECT_LT(worst, 1e-4);
}

TEST(RenderJobTest, BadOptionsFailBeforeThePlugInIsNeeded) {
  TempDir dir;
  ASSERT_TRUE(
      write_audio_file(dir / "in.wav", {{0.0f}}, 48000, FileType::wav, SampleFormat::float32));
  const auto with = [&](auto change) {
    RenderOptions options;
    options.input = dir / "in.wav";
    options.output = dir / "out.wav";
    change(options);
    return load_sources(options);
  };
  const struct {
    std::expected<Sources, std::string> sources;
    std::string error;
  } cases[] = {
      {with([&](RenderOptions& o) { o.output = dir / "out.mp3"; }),
       "The file name out.mp3 ends in none of .wav, .aif, .aiff, .aifc, .flac: name the format"},
      {with([](RenderOptions& o) {
         o.output_type = FileType::flac;
         o.output_format = SampleFormat::float32;
       }),
       "FLAC holds 16- or 24-bit integer samples only"},
      {with([](RenderOptions& o) { o.block_size = 8193; }),
       "The block size must be 1 to 8192 frames"},
      {with([](RenderOptions& o) { o.sample_rate = 0; }), "A sample rate must be above 0"},
      {with([&](RenderOptions& o) { o.midi_file = dir / "in.wav"; }),
       (dir / "in.wav").string() + ": MIDI file: not a Standard MIDI File (no MThd header)"},
      {with([&](RenderOptions& o) { o.automation = dir / "none.json"; }),
       "Read " + (dir / "none.json").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.sources) << c.error;
    EXPECT_EQ(c.sources.error(), c.error);
  }
}

TEST(RenderJobTest, PlanningRefusesWhatThePlugInCannotTake) {
  TempDir dir;
  ASSERT_TRUE(write_audio_file(dir / "in.wav", Planes(2, std::vector<float>(10)), 48000,
                               FileType::wav, SampleFormat::float32));
  RenderOptions options;
  options.input = dir / "in.wav";
  options.output = dir / "out.wav";
  options.settings = {{{std::string("Drive")}, 1.0}};
  auto sources = load_sources(options);
  ASSERT_TRUE(sources) << sources.error();
  EXPECT_EQ(
      plan_render(options, *sources, {1, 1, false, 0, {"Drive"}}).error(),
      "The input file has 2 channels and the plug-in one input: ask for a mix to average them");
  EXPECT_EQ(plan_render(options, *sources, {2, 2, false, 0, {"Gain"}}).error(),
            "The plug-in has no parameter named \"Drive\"");
  options.mix = true;
  EXPECT_TRUE(plan_render(options, *sources, {1, 1, false, 0, {"Drive"}}));
}

}  // namespace
}  // namespace orvane::render
