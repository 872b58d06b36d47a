// orvane-vst2 render end to end: generated inputs through the example plug-ins and the test
// plug-ins under Wine, compared sample by sample with what the plug-ins' code computes.
#include <cmath>
#include <numbers>

#include "cli_harness.hpp"
#include "tools/render/tests/smf_bytes.hpp"

namespace orvane::cli_test {
namespace {

// orvane_gain's processing (examples/plugins/orvane_gain.cpp): output = in·(1 − mix) +
// in·gain·mix, with the gain moving linearly across each block from the previous block's
// target to the current one, starting at the target of the default values.
struct GainModel {
  float values[3] = {60.0f / 72.0f, 1.0f, 0.0f};  // Gain 0 dB, Mix 100 %, Phase normal
  float current = target();

  float target() const {
    const float gain = std::pow(10.0f, (-60.0f + values[0] * 72.0f) / 20.0f);
    return values[2] >= 0.5f ? -gain : gain;
  }

  void process(const render::Planes& in, render::Planes& out, std::size_t start,
               std::size_t frames) {
    const float mix = values[1];
    const float end = target();
    const float step = (end - current) / static_cast<float>(frames);
    for (std::size_t c = 0; c < 2; ++c) {
      float gain = current;
      for (std::size_t i = start; i < start + frames; ++i) {
        gain += step;
        out[c][i] = in[c][i] * (1.0f - mix) + in[c][i] * gain * mix;
      }
    }
    current = end;
  }
};

// Blocks of `block` frames; `set_values(first_sample, model)` changes parameters before each.
template <class SetValues>
render::Planes expected_gain(const render::Planes& in, std::size_t block, SetValues set_values) {
  GainModel model;
  render::Planes out(2, std::vector<float>(in[0].size()));
  for (std::size_t start = 0; start < in[0].size(); start += block) {
    set_values(start, model);
    model.process(in, out, start, std::min(block, in[0].size() - start));
  }
  return out;
}

void expect_planes_near(const render::Planes& got, const render::Planes& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t c = 0; c < got.size(); ++c) {
    ASSERT_EQ(got[c].size(), want[c].size()) << "channel " << c;
    for (std::size_t i = 0; i < got[c].size(); ++i) {
      // The plug-in's powf (mingw) and the model's (glibc) may differ in the last bit.
      ASSERT_NEAR(got[c][i], want[c][i], 2e-6f) << "channel " << c << ", frame " << i;
    }
  }
}

// Two different sines, the right one quieter, `frames` long at 48 kHz.
render::Planes stereo_signal(std::size_t frames) {
  render::Planes planes(2, std::vector<float>(frames));
  for (std::size_t i = 0; i < frames; ++i) {
    planes[0][i] = 0.8f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 48000));
    planes[1][i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 97.0 * i / 48000));
  }
  return planes;
}

struct ParamCase {
  std::vector<std::string> params;
  float values[3];  // what the plug-in holds then
};

TEST(Render, ParametersSetOnTheCommandLineReachTheFirstBlock) {
  const ParamCase cases[] = {
      {{"Gain=0.5"}, {0.5f, 1.0f, 0.0f}},
      {{"Gain=1", "Mix=0.25"}, {1.0f, 0.25f, 0.0f}},
      {{"Phase=1", "0=0.75"}, {0.75f, 1.0f, 1.0f}},
      {{"Mix=0"}, {60.0f / 72.0f, 0.0f, 0.0f}},
  };
  Scratch dir;
  const render::Planes in = stereo_signal(3000);
  const auto input = dir.wav("in.wav", in);
  for (const ParamCase& c : cases) {
    std::vector<std::string> args{"render",       GAIN.string(), "-i",
                                  input.string(), "-o",          (dir / "out.wav").string(),
                                  "--block-size", "256"};
    for (const std::string& p : c.params) args.insert(args.end(), {"--param", p});
    const CliRun run = dir.run(args);
    ASSERT_EQ(run.code, 0) << describe(run);
    EXPECT_TRUE(run.out.starts_with("wrote " + (dir / "out.wav").string() + ": 0.062 s"))
        << run.out;
    SCOPED_TRACE(c.params[0]);
    expect_planes_near(read_wav(dir / "out.wav"),
                       expected_gain(in, 256, [&](std::size_t start, GainModel& m) {
                         if (start == 0) std::ranges::copy(c.values, m.values);
                       }));
  }
}

TEST(Render, AutomationIsSampledAtEachBlocksFirstSample) {
  Scratch dir;
  const render::Planes in = stereo_signal(4000);
  const auto input = dir.wav("in.wav", in);
  // Gain steps at 1000 (inside block 3), Mix falls from 1 to 0.5 over 2048 samples, Phase flips
  // at 3072 (a block's first sample).
  const auto automation = dir.file("auto.json", R"({"time": "samples", "parameters": {
      "Gain": [[0, 0.5], [1000, 0.5], [1000, 0.9]],
      "Mix": [[0, 1], [2048, 0.5]],
      "2": [[3072, 0], [3072, 1]]}})");
  const CliRun run =
      dir.run({"render", GAIN.string(), "-i", input.string(), "-o", (dir / "out.wav").string(),
               "--block-size", "256", "--automation", automation.string()});
  ASSERT_EQ(run.code, 0) << describe(run);
  expect_planes_near(read_wav(dir / "out.wav"),
                     expected_gain(in, 256, [](std::size_t start, GainModel& m) {
                       const double s = static_cast<double>(start);
                       m.values[0] = start >= 1000 ? 0.9f : 0.5f;
                       m.values[1] = static_cast<float>(s >= 2048 ? 0.5 : 1.0 - 0.5 * s / 2048);
                       m.values[2] = start >= 3072 ? 1.0f : 0.0f;
                     }));
}

TEST(Render, AMonoFileFeedsBothInputsOfAStereoEffect) {
  Scratch dir;
  const render::Planes stereo = stereo_signal(1000);
  const auto input = dir.wav("mono.wav", {stereo[0]});
  const CliRun run = dir.run({"render", GAIN.string(), "-i", input.string(), "-o",
                              (dir / "out.wav").string(), "--param", "Gain=0.5"});
  ASSERT_EQ(run.code, 0) << describe(run);
  expect_planes_near(read_wav(dir / "out.wav"), expected_gain({stereo[0], stereo[0]}, 512,
                                                              [](std::size_t start, GainModel& m) {
                                                                if (start == 0) m.values[0] = 0.5f;
                                                              }));
}

TEST(Render, ChannelPairingsItCannotMakeAreRefusedBeforeRendering) {
  struct Case {
    const char* what;
    std::size_t file_channels;  // 0: no input file
    std::filesystem::path plugin;
    Environment environment;
    std::vector<std::string> extra;
    const char* message;
  };
  const Case cases[] = {
      {"three channels into two inputs", 3, GAIN, {}, {}, "The input file has 3 channels"},
      {"an effect without an input", 0, GAIN, {}, {"--length", "0.1"}, "an effect"},
      {"stereo into a mono input",
       2,
       TEST_PLUGIN,
       {{"ORVANE_TEST_PLUGIN", "inputs=1"}},
       {},
       "ask for a mix"},
  };
  Scratch dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"render", c.plugin.string(), "-o", (dir / "out.wav").string()};
    if (c.file_channels > 0) {
      const auto input = dir.wav("in.wav", render::Planes(c.file_channels, {0.5f, 0.25f}));
      args.insert(args.end(), {"-i", input.string()});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliRun run = dir.run(args, c.environment);
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
  }
}

TEST(Render, MixAveragesAStereoFileIntoAMonoInput) {
  Scratch dir;
  const auto input = dir.wav("in.wav", {{0.5f, -0.25f, 1.0f}, {0.25f, 0.25f, 0.0f}});
  const CliRun run = dir.run({"render", TEST_PLUGIN.string(), "-i", input.string(), "-o",
                              (dir / "out.wav").string(), "--mix"},
                             {{"ORVANE_TEST_PLUGIN", "inputs=1,outputs=1"}});
  ASSERT_EQ(run.code, 0) << describe(run);
  EXPECT_EQ(read_wav(dir / "out.wav"), (render::Planes{{0.375f, 0.0f, 0.5f}}));
}

// test_plugin with delay=N reports N frames of latency but passes its input straight through:
// compensation shifts the output N frames earlier.
TEST(Render, LatencyCompensationTrimsTheReportedDelay) {
  Scratch dir;
  const render::Planes in = stereo_signal(2000);
  const auto input = dir.wav("in.wav", in);
  const Environment delay{{"ORVANE_TEST_PLUGIN", "delay=300"}};
  std::vector<std::string> args{
      "render", TEST_PLUGIN.string(),       "-i",           input.string(),
      "-o",     (dir / "out.wav").string(), "--block-size", "128"};
  CliRun run = dir.run(args, delay);
  ASSERT_EQ(run.code, 0) << describe(run);
  EXPECT_EQ(read_wav(dir / "out.wav"), in);

  args.push_back("--latency-compensate");
  run = dir.run(args, delay);
  ASSERT_EQ(run.code, 0) << describe(run);
  render::Planes shifted = in;
  for (auto& plane : shifted) {
    plane.erase(plane.begin(), plane.begin() + 300);
    plane.resize(in[0].size(), 0.0f);
  }
  EXPECT_EQ(read_wav(dir / "out.wav"), shifted);
}

// The first sample of each stretch of sound after silence.
std::vector<std::size_t> onsets(const std::vector<float>& samples) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != 0.0f && (i == 0 || samples[i - 1] == 0.0f)) found.push_back(i);
  }
  return found;
}

// orvane_sine starts a note exactly at its event's frame (its first sample is already
// non-zero) and, with Release at 0, is silent again 1 ms after the note-off.
TEST(Render, NotesOfAMidiFileStartAtTheirExactSampleAcrossBlocksAndATempoChange) {
  using namespace render::test;
  // 96 ticks a quarter at 500000 µs: a tick is 250 samples; from tick 192 (sample 48000) the
  // tempo is 375000 µs: a tick is 187.5 samples, and tick 193 falls half-way between two
  // samples (the later one counts). With 251-frame blocks, 250 is the last frame of block 0 and
  // 94125 the first of block 375.
  const int ticks[] = {1, 3, 5, 10, 193, 196, 200, 438};
  const std::size_t samples[] = {250, 750, 1250, 2500, 48188, 48750, 49500, 94125};
  std::string events = vlq(0) + tempo(500000);
  int now = 0;
  for (int tick : ticks) {
    if (tick >= 192 && now < 192) {
      events += vlq(192 - now) + tempo(375000);
      now = 192;
    }
    events += vlq(tick - now) + bytes({0x90, 60, 100}) + vlq(1) + bytes({0x80, 60, 0});
    now = tick + 1;
  }
  events += vlq(0) + END_OF_TRACK;
  Scratch dir;
  const auto midi = dir.file("song.mid", header(0, 1, 96) + track(events));
  const CliRun run =
      dir.run({"render", SINE.string(), "--midi", midi.string(), "-o", (dir / "out.wav").string(),
               "--block-size", "251", "--param", "Release=0", "--tail", "0.1"});
  ASSERT_EQ(run.code, 0) << describe(run);
  const render::Planes out = read_wav(dir / "out.wav");
  ASSERT_EQ(out.size(), 2u);
  // The MIDI ends at tick 439 (94312.5 → 94313), then the tail.
  EXPECT_EQ(out[0].size(), 94313u + 4800u);
  EXPECT_EQ(onsets(out[0]), std::vector<std::size_t>(std::begin(samples), std::end(samples)));
  EXPECT_EQ(out[0], out[1]);
}

TEST(Render, WarnsAboutMidiEventsThatDidNotFitTheirBlockOrCameAfterTheEnd) {
  // 1100 events at sample 0 (a block carries 1024) and one after the 0.5 s of the render.
  std::string events;
  for (int i = 0; i < 550; ++i) events += "[0, [144, 60, 100]], [0, [128, 60, 0]], ";
  Scratch dir;
  const auto list = dir.file(
      "notes.json", R"({"time": "samples", "events": [)" + events + R"([30000, [144, 64, 100]]]})");
  const CliRun run = dir.run({"render", SINE.string(), "--midi", list.string(), "--length", "0.5",
                              "-o", (dir / "out.wav").string()});
  ASSERT_EQ(run.code, 0) << describe(run);
  EXPECT_NE(run.err.find("warning: 76 MIDI events did not fit their block"), std::string::npos)
      << run.err;
  // The note still sounding at the end gets a note-off there, which is not sent either.
  EXPECT_NE(run.err.find("warning: 2 MIDI events at or after the end"), std::string::npos)
      << run.err;
}

TEST(Render, AProgressBarOnlyOnATerminal) {
  // 20 blocks of 100 ms each: two seconds, well past the bar's first second.
  Scratch dir;
  const auto input = dir.wav("in.wav", render::Planes(2, std::vector<float>(96000)));
  const std::vector<std::string> args{
      "render", MISBEHAVING.string(),       "-i",           input.string(),
      "-o",     (dir / "out.wav").string(), "--block-size", "4800"};
  const Environment slow{{"ORVANE_MISBEHAVING_PLUGIN", "sleep=100"}};
  const CliRun piped = dir.run(args, slow);
  ASSERT_EQ(piped.code, 0) << describe(piped);
  EXPECT_EQ(piped.err, "");

  const CliRun on_terminal = dir.run_on_terminal(args, slow);
  ASSERT_EQ(on_terminal.code, 0) << describe(on_terminal);
  EXPECT_NE(on_terminal.out.find("\r[####################] 100%"), std::string::npos)
      << on_terminal.out;
  EXPECT_NE(on_terminal.out.find("real time"), std::string::npos);
}

TEST(Render, ACrashOrAHangInTheWorkerIsReportedWithItsExitAndStandardError) {
  struct Case {
    const char* behaviour;
    int exit_code;
    const char* says;
    bool worker_wrote;    // Wine's account of the crash
    const char* timeout;  // Wine's account can take longer than a second to write
  };
  const Case cases[] = {
      {"crash=process", 4,
       "VST2 plug-in crashed with exception 0xC0000005 in processReplacing", false, "20"},
      {"hang=process", 3,
       "process timed out after 1000 ms; worker killed (worker ended with signal 9)", false, "1"},
  };
  Scratch dir;
  const auto input = dir.wav("in.wav", stereo_signal(1000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const CliRun run = dir.run({"render", MISBEHAVING.string(), "-i", input.string(), "-o",
                                (dir / "out.wav").string(), "--timeout", c.timeout},
                               {{"ORVANE_MISBEHAVING_PLUGIN", c.behaviour}});
    EXPECT_EQ(run.code, c.exit_code) << describe(run);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("\nworker standard error:\n") != std::string::npos, c.worker_wrote);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
  }
}

}  // namespace
}  // namespace orvane::cli_test
