// orvane-vst2 render with what the extensions make possible: latency learned after the first
// blocks, a transport for tempo-synced plug-ins, sidechains and many outputs, MIDI the plug-in
// sends, sample-accurate automation and dual-mono; against our test plug-in and third-party
// DLLs beside the checkout.
#include <cmath>
#include <numbers>

#include "cli_harness.hpp"
#include "render/midi_file.hpp"
#include "tools/render/tests/smf_bytes.hpp"

namespace orvane::cli_test {
namespace {

namespace smf = render::test;

const std::filesystem::path SHARED_PLUGINS = ORVANE_SHARED_PLUGINS_DIR;
const std::filesystem::path HOST_SERVICES =
    WINDOWS_BUILD / "tests/plugins/host_services_plugin.dll";

#define SKIP_WITHOUT(dll) \
  if (!std::filesystem::exists(dll)) GTEST_SKIP() << (dll) << " is not there"

std::size_t peak_at(const std::vector<float>& plane) {
  std::size_t at = 0;
  for (std::size_t i = 1; i < plane.size(); ++i) {
    if (std::fabs(plane[i]) > std::fabs(plane[at])) at = i;
  }
  return at;
}

// Samples above the noise floor after 50 ms of quiet.
std::vector<std::size_t> onsets(const std::vector<float>& plane) {
  std::vector<std::size_t> found;
  std::optional<std::size_t> last_loud;
  for (std::size_t i = 0; i < plane.size(); ++i) {
    if (std::fabs(plane[i]) <= 1e-4f) continue;
    if (!last_loud || i > *last_loud + 2400) found.push_back(i);
    last_loud = i;
  }
  return found;
}

render::Planes noise(std::size_t channels, std::size_t frames, float amplitude) {
  render::Planes planes(channels, std::vector<float>(frames));
  std::uint32_t state = 12345;
  for (auto& plane : planes) {
    for (float& sample : plane) {
      state = state * 1664525u + 1013904223u;
      sample = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
  }
  return planes;
}

TEST(LayoutRender, AnImpulseComesOutAtItsSampleWithTheLatencyTheyReportWhileRunning) {
  struct Case {
    const char* dll;
    std::size_t channels;
    std::size_t frames;
  };
  // ZaMaximX2 sets 480 frames in its first block, d_latency its parameter's 48,000.
  for (const Case& c : {Case{"ZaMaximX2-vst.dll", 2, 20000}, Case{"d_latency-noui-vst.dll", 1, 60000}}) {
    SCOPED_TRACE(c.dll);
    const std::filesystem::path dll = SHARED_PLUGINS / c.dll;
    SKIP_WITHOUT(dll);
    Scratch dir;
    render::Planes in(c.channels, std::vector<float>(c.frames));
    for (auto& plane : in) plane[3000] = 0.5f;
    const auto input = dir.wav("impulse.wav", in);
    const CliRun run = dir.run({"render", dll.string(), "-i", input.string(), "-o",
                                (dir / "out.wav").string(), "--latency-compensate", "-q"});
    ASSERT_EQ(run.code, 0) << describe(run);
    const render::Planes out = read_wav(dir / "out.wav");
    ASSERT_EQ(out.size(), c.channels);
    for (const auto& plane : out) {
      ASSERT_EQ(plane.size(), c.frames);
      EXPECT_EQ(peak_at(plane), 3000u);
      EXPECT_GT(std::fabs(plane[3000]), 0.1f);
    }
  }
}

TEST(LayoutRender, TheMetronomeFollowsTheTempoAndTheMidiFilesTempoMap) {
  const std::filesystem::path dll = SHARED_PLUGINS / "d_metronome-noui-vst.dll";
  SKIP_WITHOUT(dll);
  Scratch dir;
  // Blocks that start on the beats: the plug-in finds each beat at its block's first frame.
  const CliRun steady =
      dir.run({"render", dll.string(), "-o", (dir / "steady.wav").string(), "--tempo", "120",
               "--length", "100000samples", "--block-size", "480", "-q"});
  ASSERT_EQ(steady.code, 0) << describe(steady);
  EXPECT_EQ(onsets(read_wav(dir / "steady.wav")[0]),
            (std::vector<std::size_t>{0, 24000, 48000, 72000, 96000}));
  // Other blocks: it computes the frame of a beat inside a block from the PPQ position and
  // truncates, so a click may come one frame early.
  const CliRun blocks = dir.run({"render", dll.string(), "-o", (dir / "blocks.wav").string(),
                                 "--tempo", "120", "--length", "100000samples", "-q"});
  ASSERT_EQ(blocks.code, 0) << describe(blocks);
  const std::vector<std::size_t> found = onsets(read_wav(dir / "blocks.wav")[0]);
  ASSERT_EQ(found.size(), 5u);
  for (std::size_t k = 0; k < found.size(); ++k) EXPECT_NEAR(found[k], 24000.0 * k, 1.0) << k;

  // 120 per minute for two beats, then 60: the third beat is a second after the second.
  const auto map = dir.file(
      "tempo.mid", smf::header(0, 1, 480) +
                       smf::track(smf::vlq(0) + smf::tempo(500000) + smf::vlq(960) +
                                  smf::tempo(1000000) + smf::vlq(1920) + smf::END_OF_TRACK));
  const CliRun mapped =
      dir.run({"render", dll.string(), "-o", (dir / "mapped.wav").string(), "--midi", map.string(),
               "--length", "150000samples", "--block-size", "480", "-q"});
  ASSERT_EQ(mapped.code, 0) << describe(mapped);
  const std::vector<std::size_t> moved = onsets(read_wav(dir / "mapped.wav")[0]);
  const std::vector<double> beats{0, 24000, 48000, 96000, 144000};
  ASSERT_EQ(moved.size(), beats.size());
  for (std::size_t k = 0; k < beats.size(); ++k) EXPECT_NEAR(moved[k], beats[k], 1.0) << k;
}

TEST(LayoutRender, SixOutputsOfASplitterAddUpToItsInput) {
  const std::filesystem::path dll = SHARED_PLUGINS / "3BandSplitter-vst.dll";
  SKIP_WITHOUT(dll);
  Scratch dir;
  const render::Planes in = noise(2, 24000, 0.5f);
  const auto input = dir.wav("in.wav", in);
  const CliRun run =
      dir.run({"render", dll.string(), "-i", input.string(), "-o", (dir / "bands.wav").string(), "-q"});
  ASSERT_EQ(run.code, 0) << describe(run);
  const render::Planes bands = read_wav(dir / "bands.wav");
  ASSERT_EQ(bands.size(), 6u);
  const double floor = std::pow(10.0, -90.0 / 20.0);
  for (std::size_t side = 0; side < 2; ++side) {
    double error = 0, signal = 0;
    for (std::size_t i = 0; i < in[side].size(); ++i) {
      const double sum = double{bands[side][i]} + bands[side + 2][i] + bands[side + 4][i];
      error += (sum - in[side][i]) * (sum - in[side][i]);
      signal += double{in[side][i]} * in[side][i];
    }
    EXPECT_LT(std::sqrt(error / signal), floor) << "side " << side;
  }

  // Two of them, in the order asked.
  const CliRun chosen = dir.run({"render", dll.string(), "-i", input.string(), "-o",
                                 (dir / "two.wav").string(), "--outputs", "6,1", "-q"});
  ASSERT_EQ(chosen.code, 0) << describe(chosen);
  EXPECT_EQ(read_wav(dir / "two.wav"), (render::Planes{bands[5], bands[0]}));
  const CliRun beyond = dir.run({"render", dll.string(), "-i", input.string(), "-o",
                                 (dir / "none.wav").string(), "--outputs", "7", "-q"});
  EXPECT_EQ(beyond.code, 1) << describe(beyond);
  EXPECT_NE(beyond.err.find("The plug-in has 6 outputs; there is no output 7"), std::string::npos)
      << beyond.err;
}

TEST(LayoutRender, ACompressorListensToItsSidechain) {
  const std::filesystem::path dll = SHARED_PLUGINS / "ZamCompX2-vst.dll";
  SKIP_WITHOUT(dll);
  Scratch dir;
  // A steady quiet tone; the sidechain is silent, then loud for the middle second, then silent.
  constexpr std::size_t SECOND = 48000;
  render::Planes main(2, std::vector<float>(3 * SECOND));
  for (std::size_t i = 0; i < main[0].size(); ++i) {
    main[0][i] = main[1][i] =
        0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * i / 48000));
  }
  render::Planes side(1, std::vector<float>(3 * SECOND));
  for (std::size_t i = SECOND; i < 2 * SECOND; ++i) {
    side[0][i] = 0.9f * static_cast<float>(std::sin(2 * std::numbers::pi * 110.0 * i / 48000));
  }
  const auto input = dir.wav("main.wav", main);
  const auto sidechain = dir.wav("side.wav", side);
  const CliRun run = dir.run({"render", dll.string(), "-i", input.string(), "--sidechain",
                              sidechain.string(), "-o", (dir / "out.wav").string(), "--param",
                              "Sidechain=1", "--param", "Threshold=0.5", "-q"});
  ASSERT_EQ(run.code, 0) << describe(run);
  const render::Planes out = read_wav(dir / "out.wav");
  ASSERT_EQ(out.size(), 2u);
  // The level over the last half of each second.
  const auto level = [&](std::size_t second) {
    double sum = 0;
    for (std::size_t i = second * SECOND + SECOND / 2; i < (second + 1) * SECOND; ++i) {
      sum += double{out[0][i]} * out[0][i];
    }
    return std::sqrt(sum / (SECOND / 2));
  };
  const double before = level(0), during = level(1), after = level(2);
  EXPECT_LT(during, 0.5 * before) << before << " " << during << " " << after;
  EXPECT_NEAR(after, before, 0.1 * before);

  // Without a sidechain its third input has nothing to come from.
  const CliRun missing = dir.run(
      {"render", dll.string(), "-i", input.string(), "-o", (dir / "no.wav").string(), "-q"});
  EXPECT_EQ(missing.code, 1) << describe(missing);
}

TEST(LayoutRender, AMidiEffectGivesTheSameNotesBackAtTheSameTicks) {
  const std::filesystem::path dll = SHARED_PLUGINS / "d_midiThrough-noui-vst.dll";
  SKIP_WITHOUT(dll);
  Scratch dir;
  // 96 ticks per quarter at 100 per minute, notes on odd ticks.
  const auto notes = dir.file(
      "notes.mid",
      smf::header(0, 1, 96) +
          smf::track(smf::vlq(0) + smf::tempo(600000) + smf::vlq(0) + smf::bytes({0x90, 60, 100}) +
                     smf::vlq(37) + smf::bytes({0x91, 64, 90}) + smf::vlq(59) +
                     smf::bytes({0x80, 60, 0}) + smf::vlq(193) + smf::bytes({0x81, 64, 0}) +
                     smf::vlq(1) + smf::bytes({0xB0, 7, 99}) + smf::vlq(0) + smf::END_OF_TRACK));
  const CliRun run = dir.run({"render", dll.string(), "--midi", notes.string(), "--midi-out",
                              (dir / "out.mid").string(), "-q"});
  ASSERT_EQ(run.code, 0) << describe(run);
  auto in = render::read_midi_file(notes);
  auto out = render::read_midi_file(dir / "out.mid");
  ASSERT_TRUE(in && out) << (out ? "" : out.error());
  EXPECT_EQ(out->timing.ticks_per_quarter, 96);
  ASSERT_EQ(out->events.size(), in->events.size());
  for (std::size_t k = 0; k < in->events.size(); ++k) {
    EXPECT_EQ(out->events[k].tick, in->events[k].tick) << k;
    EXPECT_EQ(out->events[k].message, in->events[k].message) << k;
  }
  // An audio file it cannot fill is refused.
  const CliRun audio = dir.run({"render", dll.string(), "--midi", notes.string(), "-o",
                                (dir / "out.wav").string(), "-q"});
  EXPECT_EQ(audio.code, 1) << describe(audio);
  EXPECT_NE(audio.err.find("no audio outputs"), std::string::npos) << audio.err;
}

TEST(LayoutRender, AStepInsideABlockTakesEffectAtItsSample) {
  Scratch dir;
  const auto input = dir.wav("in.wav", render::Planes(2, std::vector<float>(2048, 0.25f)));
  const auto automation =
      dir.file("step.json", R"({"time":"samples","parameters":{"3":[[0,0],[700,0],[700,1]]}})");
  const CliRun run = dir.run({"render", HOST_SERVICES.string(), "-i", input.string(), "-o",
                              (dir / "out.wav").string(), "--automation", automation.string(),
                              "--min-split", "16", "-q"});
  ASSERT_EQ(run.code, 0) << describe(run);
  const render::Planes out = read_wav(dir / "out.wav");
  for (std::size_t i = 0; i < 2048; ++i) {
    ASSERT_EQ(out[0][i], i < 700 ? 0.25f : 0.5f) << i;
  }
}

TEST(LayoutRender, DualMonoRunsOneInstancePerChannel) {
  Scratch dir;
  const render::Planes in{{0.5f, -0.25f, 1.0f}, {0.25f, 0.125f, 0.0f}};
  const auto input = dir.wav("in.wav", in);
  const Environment mono{{"ORVANE_TEST_PLUGIN", "inputs=1,outputs=1"}};
  const CliRun run = dir.run({"render", TEST_PLUGIN.string(), "-i", input.string(), "-o",
                              (dir / "out.wav").string(), "--dual-mono", "-q"},
                             mono);
  ASSERT_EQ(run.code, 0) << describe(run);
  EXPECT_EQ(read_wav(dir / "out.wav"), in);
  const CliRun refused = dir.run(
      {"render", TEST_PLUGIN.string(), "-i", input.string(), "-o", (dir / "no.wav").string()}, mono);
  EXPECT_EQ(refused.code, 1);
  for (const char* option : {"--mix", "--dual-mono"}) {
    EXPECT_NE(refused.err.find(option), std::string::npos) << refused.err;
  }
}

// The changes a plug-in makes while its editor is open become an automation file for render.
TEST(LayoutRender, TheEditorRecordsTheParameterChangesForRender) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display for the editor window";
  Scratch dir;
  const Environment automating{{"ORVANE_TEST_PLUGIN", "editor,automate_thread=300"}};
  const CliRun run = dir.run({"editor", HOST_SERVICES.string(), "--seconds", "1.5", "--record",
                              (dir / "take.json").string()},
                             automating);
  ASSERT_EQ(run.code, 0) << describe(run);
  const json::Value take = parse_json(read_file(dir / "take.json"));
  EXPECT_EQ(member(take, "time"), json::Value("seconds"));
  const json::Array* lane = member(member(take, "parameters"), "0").if_array();
  ASSERT_NE(lane, nullptr) << read_file(dir / "take.json");
  ASSERT_EQ(lane->size(), 301u);
  const auto key = [&](std::size_t k, std::size_t field) {
    return (*lane)[k].if_array()->at(field).number().value_or(-1);
  };
  EXPECT_EQ(key(0, 0), 0.0);
  EXPECT_EQ(key(0, 1), 0.0);  // where parameter 0 was when the editor opened
  EXPECT_EQ(key(300, 1), 1.0);
  for (std::size_t k = 1; k < 300; ++k) EXPECT_LE(key(k, 0), key(k + 1, 0));
  EXPECT_NE(run.out.find("recorded 300 parameter changes"), std::string::npos) << run.out;

  const auto input = dir.wav("in.wav", render::Planes(2, std::vector<float>(4800, 0.25f)));
  const CliRun played = dir.run({"render", HOST_SERVICES.string(), "-i", input.string(), "-o",
                                 (dir / "out.wav").string(), "--automation",
                                 (dir / "take.json").string(), "-q"});
  EXPECT_EQ(played.code, 0) << describe(played);
}

}  // namespace
}  // namespace orvane::cli_test
