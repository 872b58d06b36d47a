// What the host library hears back from a plug-in with the extensions on (its default): parameter
// changes from the plug-in's process call and its own thread under load, MIDI it sends, latency
// it changes, the time it is given; with the host services test plug-in and third-party DLLs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>

#include "host/plugin.hpp"
#include "tests/e2e/harness.hpp"

namespace orvane::e2e {
namespace {

using host::Block;
using host::ParameterChange;
using host::Plugin;

const std::filesystem::path HOST_SERVICES_PLUGIN = TEST_PLUGINS / "host_services_plugin.dll";
const std::filesystem::path SHARED_PLUGINS = ORVANE_SHARED_PLUGINS_DIR;

std::expected<Plugin, host::Error> open_services(const std::string& options,
                                                 const std::filesystem::path& log,
                                                 std::uint32_t frames = 64) {
  return Plugin::open(HOST_SERVICES_PLUGIN.string(), 48000, frames,
                      host::Options{.launch = test_launch({{"ORVANE_TEST_PLUGIN", options},
                                                           {"ORVANE_TEST_PLUGIN_LOG", log.string()}})});
}

// A third-party DLL of the shared plug-ins, or a skip when the shared plug-ins is not beside the checkout.
#define OPEN_SHARED(plugin, name, frames, ...)                                          \
  const std::filesystem::path plugin##_dll = SHARED_PLUGINS / (name);                           \
  if (!std::filesystem::exists(plugin##_dll)) GTEST_SKIP() << plugin##_dll << " missing"; \
  auto plugin = Plugin::open(plugin##_dll.string(), 48000, frames,                      \
                             host::Options{.launch = test_launch(), __VA_ARGS__});      \
  ASSERT_TRUE(plugin) << plugin.error().text()

// The plug-in's values for parameter `index`, in the order they came, with every value framed
// by its own begin and end.
std::vector<double> gesture_values(const std::vector<ParameterChange>& changes,
                                   std::uint32_t index) {
  std::vector<double> values;
  int open = 0;
  for (const ParameterChange& change : changes) {
    if (change.index != index) continue;
    switch (change.kind) {
      case ParameterChange::Kind::begin:
        EXPECT_EQ(open++, 0);
        break;
      case ParameterChange::Kind::value:
        EXPECT_EQ(open, 1);
        values.push_back(change.value);
        break;
      case ParameterChange::Kind::end:
        EXPECT_EQ(--open, 0);
        break;
    }
  }
  return values;
}

TEST(PluginOutput, EveryParameterChangeFromProcessAndAPluginThreadArrivesInOrder) {
  ScratchDir scratch;
  // 20,000 gestures from the plug-in's thread while every block makes 8 of its own, with two
  // blocks in flight and other workers busy beside it.
  constexpr int THREAD_CHANGES = 20000;
  constexpr int PER_BLOCK = 8;
  std::vector<std::jthread> load;
  for (int k = 0; k < 3; ++k) {
    load.emplace_back([&scratch, k] {
      auto busy = open_services("automate=64", scratch.path() / ("load" + std::to_string(k)));
      if (!busy) return;
      std::array<float, 64> in{}, out_left{}, out_right{};
      const float* inputs[] = {in.data(), in.data()};
      float* outputs[] = {out_left.data(), out_right.data()};
      for (int b = 0; b < 400; ++b) (void)busy->process(inputs, outputs, 64);
    });
  }
  auto plugin = open_services("automate=" + std::to_string(PER_BLOCK) +
                                  ",automate_thread=" + std::to_string(THREAD_CHANGES),
                              scratch.path() / "log");
  ASSERT_TRUE(plugin) << plugin.error().text();
  std::array<float, 64> in{}, out_left{}, out_right{};
  const std::array<const float*, 2> inputs = {in.data(), in.data()};
  std::array<float*, 2> outputs = {out_left.data(), out_right.data()};
  std::vector<ParameterChange> changes;
  std::uint64_t dropped = 0;
  int blocks = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(plugin->submit_process(Block{.inputs = inputs, .frames = 64}));
    }
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(plugin->collect(outputs));
    blocks += 2;
    plugin->take_parameter_changes(changes, dropped);
    if (blocks >= 200 && gesture_values(changes, 0).size() == THREAD_CHANGES) break;
  }
  EXPECT_EQ(dropped, 0u);
  const std::vector<double> from_thread = gesture_values(changes, 0);
  ASSERT_EQ(from_thread.size(), std::size_t{THREAD_CHANGES});
  for (int k = 0; k < THREAD_CHANGES; ++k) {
    ASSERT_EQ(from_thread[k], static_cast<float>(k + 1) / static_cast<float>(THREAD_CHANGES)) << k;
  }
  const std::vector<double> from_process = gesture_values(changes, 1);
  ASSERT_EQ(from_process.size(), std::size_t(blocks * PER_BLOCK));
  for (std::size_t k = 0; k < from_process.size(); ++k) {
    ASSERT_EQ(from_process[k], static_cast<float>((k + 1) % 1000) / 1000.0f) << k;
  }
  EXPECT_TRUE(plugin->close());
}

// P3 of the host services plug-in is a gain that changes only between calls.
TEST(PluginOutput, AnUpdateInsideABlockTakesEffectAtItsFrame) {
  ScratchDir scratch;
  auto plugin = open_services("echo", scratch.path() / "log", 512);
  ASSERT_TRUE(plugin) << plugin.error().text();
  std::vector<float> in(512, 0.25f), left(512), right(512);
  const std::array<const float*, 2> inputs{in.data(), in.data()};
  const std::array<float*, 2> outputs{left.data(), right.data()};
  const std::array<host::ParameterUpdate, 2> updates{{{3, 1.0, 300}, {3, 0.5, 450}}};
  const std::array<host::MidiEvent, 2> notes{{{10, 0x90, 60, 1}, {400, 0x80, 60, 0}}};
  auto processed = plugin->process(
      Block{.inputs = inputs, .frames = 512, .updates = updates, .midi = notes}, outputs);
  ASSERT_TRUE(processed) << processed.error().text();
  EXPECT_EQ(processed->frames, 512u);
  for (std::size_t i = 0; i < 512; ++i) {
    ASSERT_EQ(left[i], i < 300 ? 0.25f : i < 450 ? 0.5f : 0.375f) << i;
  }
  // The MIDI went to the parts it fell in, and comes back at its frames of the whole block.
  ASSERT_EQ(processed->midi_out.size(), 2u);
  EXPECT_EQ(processed->midi_out[0].delta, 10u);
  EXPECT_EQ(processed->midi_out[1].delta, 400u);
  // Blocks in flight cannot be split.
  auto refused = plugin->submit_process(Block{.inputs = inputs, .frames = 512, .updates = updates});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, host::ErrorKind::usage);
}

TEST(PluginOutput, WithoutExtensionsNothingComesBack) {
  ScratchDir scratch;
  auto plugin = Plugin::open(
      HOST_SERVICES_PLUGIN.string(), 48000, 64,
      host::Options{.launch = test_launch({{"ORVANE_TEST_PLUGIN", "automate=2,echo,latency=9@1"}}),
                    .use_extensions = false});
  ASSERT_TRUE(plugin) << plugin.error().text();
  EXPECT_TRUE(plugin->description().extensions.empty());
  std::array<float, 64> in{}, out_left{}, out_right{};
  const float* inputs[] = {in.data(), in.data()};
  float* outputs[] = {out_left.data(), out_right.data()};
  const host::MidiEvent note{3, 0x90, 60, 100};
  auto processed = plugin->process(inputs, outputs, 64, {}, std::span(&note, 1));
  ASSERT_TRUE(processed) << processed.error().text();
  EXPECT_TRUE(processed->midi_out.empty());
  EXPECT_FALSE(processed->latency_frames);
  std::vector<ParameterChange> changes;
  std::uint64_t dropped = 0;
  plugin->take_parameter_changes(changes, dropped);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(plugin->latency_frames(), 0u);
}

TEST(PluginOutput, ZaMaximX2ReportsItsLatencyAfterTheFirstBlock) {
  OPEN_SHARED(plugin, "ZaMaximX2-vst.dll", 512);
  EXPECT_EQ(plugin->description().latency_frames, 0u);
  std::vector<float> left(512), right(512);
  const float* inputs[] = {left.data(), right.data()};
  float* outputs[] = {left.data(), right.data()};
  auto first = plugin->process(inputs, outputs, 512);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->latency_frames, std::optional<std::uint64_t>(480));
  EXPECT_EQ(plugin->latency_frames(), 480u);
  auto second = plugin->process(inputs, outputs, 512);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->latency_frames);
}

// 48 kHz at 120 BPM: a beat every 24,000 samples. The metronome clicks on each one, from the
// first sample on.
TEST(PluginOutput, TheMetronomeClicksOnTheBeatsOfTheTransport) {
  OPEN_SHARED(plugin, "d_metronome-noui-vst.dll", 480, .offline = true);
  std::vector<float> out(480);
  float* outputs[] = {out.data()};
  // An onset is a sample above the noise floor after 2,400 samples (50 ms) of quiet.
  std::vector<std::uint64_t> onsets;
  std::optional<std::uint64_t> last_loud;
  host::Transport transport{.tempo = 120};
  for (std::uint64_t start = 0; start < 96000; start += 480) {
    transport.sample_position = static_cast<double>(start);
    auto processed = plugin->process(Block{.frames = 480, .transport = &transport}, outputs);
    ASSERT_TRUE(processed) << processed.error().text();
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (std::fabs(out[i]) <= 1e-4f) continue;
      if (!last_loud || start + i > *last_loud + 2400) onsets.push_back(start + i);
      last_loud = start + i;
    }
  }
  EXPECT_EQ(onsets, (std::vector<std::uint64_t>{0, 24000, 48000, 72000}));
}

TEST(PluginOutput, MidiThroughSendsTheNotesBackAtTheirFrames) {
  OPEN_SHARED(plugin, "d_midiThrough-noui-vst.dll", 256);
  EXPECT_EQ(plugin->description().outputs, 0u);
  const std::array<host::MidiEvent, 3> notes{{{0, 0x90, 60, 100}, {17, 0x90, 64, 90}, {255, 0x80, 60, 0}}};
  auto processed = plugin->process({}, {}, 256, {}, notes);
  ASSERT_TRUE(processed) << processed.error().text();
  ASSERT_EQ(processed->midi_out.size(), notes.size());
  for (std::size_t k = 0; k < notes.size(); ++k) {
    EXPECT_EQ(processed->midi_out[k].delta, notes[k].delta);
    EXPECT_EQ(processed->midi_out[k].status, notes[k].status);
    EXPECT_EQ(processed->midi_out[k].data1, notes[k].data1);
    EXPECT_EQ(processed->midi_out[k].data2, notes[k].data2);
  }
}

}  // namespace
}  // namespace orvane::e2e
