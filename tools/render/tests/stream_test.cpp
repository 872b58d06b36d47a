// The streamed render against the in-memory one: the same input, many times what the streaming
// stages hold at once, must give the same output sample for sample, through every conversion
// (rates, channel mapping, latency trimming, tails); and a failure or a stop leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "fake_processor.hpp"
#include "render/job.hpp"
#include "render/stream.hpp"
#include "temp_dir.hpp"

namespace orvane::render {
namespace {

using test::FakeProcessor;
using test::TempDir;

// Far more frames than the streaming stages hold at once.
constexpr std::size_t LONG_FRAMES = 20 * STREAM_CHUNK_FRAMES + 1234;

Planes noise(std::size_t channels, std::size_t frames, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
  Planes planes(channels, std::vector<float>(frames));
  for (auto& plane : planes) {
    for (float& x : plane) x = sample(random);
  }
  return planes;
}

struct Case {
  const char* name;
  std::size_t channels;
  std::uint32_t file_rate;
  std::optional<std::uint32_t> plugin_rate;
  std::optional<std::uint32_t> output_rate;
  std::uint32_t latency;
  std::optional<Duration> tail;
  SampleFormat format;
};

TEST(StreamRenderTest, GivesTheInMemoryRenderSampleForSample) {
  const Case cases[] = {
      {"stereo, one rate", 2, 48000, {}, {}, 0, {}, SampleFormat::float32},
      {"latency trimmed, tail", 2, 48000, {}, {}, 300, Duration{0.25, {}}, SampleFormat::float32},
      {"mono duplicated, 24-bit", 1, 48000, {}, {}, 64, {}, SampleFormat::int24},
      {"plug-in and output at other rates", 2, 44100, 48000, 96000, 100, {},
       SampleFormat::float32},
      {"plug-in at another rate, written at the input's", 2, 48000, 44100, {}, 0,
       Duration{0.1, {}}, SampleFormat::int16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto input = dir / "in.wav";
    ASSERT_TRUE(write_audio_file(input, noise(c.channels, LONG_FRAMES, 7), c.file_rate,
                                 FileType::wav, c.format));
    RenderOptions options;
    options.input = input;
    options.sample_rate = c.plugin_rate;
    options.output_rate = c.output_rate;
    options.tail = c.tail;
    options.block_size = 333;
    const PluginShape shape{2, 2, false, c.latency, {}};

    options.output = dir / "memory.wav";
    auto loaded = load_sources(options);
    ASSERT_TRUE(loaded) << loaded.error();
    auto job = plan_render(options, *loaded, shape);
    ASSERT_TRUE(job) << job.error();
    FakeProcessor in_memory(2, c.latency, options.depth);
    auto planes = run_render(*job, *loaded, in_memory);
    ASSERT_TRUE(planes) << planes.error();
    ASSERT_TRUE(write_output(options, *loaded, *planes));

    options.output = dir / "streamed.wav";
    auto opened = open_sources(options);
    ASSERT_TRUE(opened) << opened.error();
    auto streamed_job = plan_render(options, *opened, shape);
    ASSERT_TRUE(streamed_job) << streamed_job.error();
    FakeProcessor streaming(2, c.latency, options.depth);
    auto report = stream_render(*streamed_job, *opened, streaming);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->clipped_samples, 0u);

    auto memory = read_audio_file(dir / "memory.wav");
    auto streamed = read_audio_file(dir / "streamed.wav");
    ASSERT_TRUE(memory && streamed);
    EXPECT_EQ(report->frames, streamed->frames());
    EXPECT_GT(streamed->frames(), 10 * STREAM_CHUNK_FRAMES);
    EXPECT_EQ(memory->sample_rate, streamed->sample_rate);
    EXPECT_EQ(memory->format, streamed->format);
    ASSERT_EQ(memory->channels.size(), streamed->channels.size());
    for (std::size_t k = 0; k < memory->channels.size(); ++k) {
      ASSERT_EQ(memory->channels[k].size(), streamed->channels[k].size());
      for (std::size_t i = 0; i < memory->channels[k].size(); ++i) {
        ASSERT_EQ(memory->channels[k][i], streamed->channels[k][i])
            << "channel " << k << ", frame " << i;
      }
    }
  }
}

// Renders the long input to out.wav beside an old out.wav, the fake failing or being stopped.
void expect_old_output_kept(const std::function<void(FakeProcessor&, std::atomic<bool>&)>& arm,
                            const std::string& error) {
  TempDir dir;
  ASSERT_TRUE(write_audio_file(dir / "in.wav", noise(2, LONG_FRAMES, 3), 48000, FileType::wav,
                               SampleFormat::float32));
  ASSERT_TRUE(write_document(dir / "out.wav", "old"));
  RenderOptions options;
  options.input = dir / "in.wav";
  options.output = dir / "out.wav";
  auto sources = open_sources(options);
  ASSERT_TRUE(sources) << sources.error();
  auto job = plan_render(options, *sources, {2, 2, false, 0, {}});
  ASSERT_TRUE(job);
  FakeProcessor processor(2, 0, options.depth);
  std::atomic<bool> stop = false;
  arm(processor, stop);
  auto report = stream_render(*job, *sources, processor, {}, &stop);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), error);
  sources->output_target.reset();  // the command lets go of it as it ends
  auto names = dir.names();
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"in.wav", "out.wav"}));
  EXPECT_EQ(read_document(dir / "out.wav").value(), "old");
}

TEST(StreamRenderTest, AFailureOrAStopHalfwayLeavesTheOldOutput) {
  expect_old_output_kept([](FakeProcessor& p, std::atomic<bool>&) { p.fail_at = 300; },
                         "the plug-in failed");
  expect_old_output_kept([](FakeProcessor&, std::atomic<bool>& stop) { stop = true; },
                         INTERRUPTED);
}

TEST(StreamRenderTest, AFileCutShortIsRefusedOrRenderedWithAWarning) {
  TempDir dir;
  ASSERT_TRUE(write_audio_file(dir / "full.wav", noise(2, 48000, 5), 48000, FileType::wav,
                               SampleFormat::int16));
  const std::string bytes = read_document(dir / "full.wav").value();
  ASSERT_TRUE(write_document(dir / "cut.wav", bytes.substr(0, 44 + 3000)));
  auto refused = AudioReader::open(dir / "cut.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Read " + (dir / "cut.wav").string() +
                                 ": its data chunk declares 192000 bytes but the file holds 3000 "
                                 "(cut short, or a wrong header); --allow-truncated renders what "
                                 "it holds");
  auto allowed = AudioReader::open(dir / "cut.wav", Truncated::warn);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->info().frames, 750u);
  ASSERT_TRUE(allowed->warning());
  EXPECT_NE(allowed->warning()->find("declares 192000 bytes"), std::string::npos);
}

}  // namespace
}  // namespace orvane::render
