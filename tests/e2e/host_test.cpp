// The host library's typed API end to end: the real worker under Wine with the test plug-in and
// the example plug-ins, single blocks and blocks in flight, state round trips, the editor, and a
// refusal's stop.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "host/plugin.hpp"
#include "tests/e2e/harness.hpp"

namespace orvane::e2e {
namespace {

using host::Block;
using host::ErrorKind;
using host::Plugin;

constexpr std::uint32_t FRAMES = 64;

host::Options test_options(const Environment& environment) {
  return host::Options{.launch = test_launch(environment)};
}

// `extensions` false: the worker speaks the base protocol, where a refusal is its last reply.
std::expected<Plugin, host::Error> open_test_plugin(
    const std::string& options, const std::filesystem::path& log,
    const std::filesystem::path& dll = TEST_PLUGIN, bool extensions = true) {
  host::Options settings =
      test_options({{"ORVANE_TEST_PLUGIN", options}, {"ORVANE_TEST_PLUGIN_LOG", log.string()}});
  settings.use_extensions = extensions;
  return Plugin::open(dll.string(), 48000, FRAMES, settings);
}

struct Stereo {
  explicit Stereo(float scale = 1) {
    for (std::size_t i = 0; i < FRAMES; ++i) {
      left[i] = scale * (0.01f * static_cast<float>(i) - 0.3f);
      right[i] = scale * (0.5f - 0.002f * static_cast<float>(i));
    }
  }
  std::array<float, FRAMES> left{};
  std::array<float, FRAMES> right{};
  std::array<const float*, 2> in() const { return {left.data(), right.data()}; }
  std::array<float*, 2> out() { return {left.data(), right.data()}; }
  Stereo times(float gain) const {
    Stereo scaled(0);
    for (std::size_t i = 0; i < FRAMES; ++i) {
      scaled.left[i] = left[i] * gain;
      scaled.right[i] = right[i] * gain;
    }
    return scaled;
  }
};

TEST(Host, TypedCallsOnTheTestPlugin) {
  ScratchDir dir;
  const auto log = dir.path() / "log.txt";
  auto plugin = open_test_plugin("params=3", log);
  ASSERT_TRUE(plugin) << plugin.error().text();
  const host::Description& d = plugin->description();
  EXPECT_EQ(d.binary_sha256, sha256sum(TEST_PLUGIN));
  EXPECT_EQ(d.unique_id, 0x4F547374);
  EXPECT_EQ(d.inputs, 2u);
  EXPECT_EQ(d.outputs, 2u);
  EXPECT_EQ(d.block_size, FRAMES);
  EXPECT_EQ(d.sample_rate, 48000.0);
  EXPECT_EQ(d.state_kind, host::StateKind::parameters);
  EXPECT_GE(d.startup_seconds, 0.0);
  ASSERT_EQ(d.parameters.size(), 3u);
  EXPECT_EQ(d.parameters[1].name, "Param 1");
  EXPECT_EQ(d.parameters[1].units, "%");
  EXPECT_EQ(d.parameters[1].display, "0.500");
  EXPECT_EQ(d.parameters[1].value, 0.5);

  // The value read back is the plug-in's 32-bit float, widened.
  EXPECT_EQ(plugin->set_parameter(2, 0.1).value_or(-1), static_cast<double>(0.1f));
  auto second = plugin->parameter(2);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->display, "0.100");

  // Output = input × 2 × parameter 0, set by this block's own update.
  const Stereo input;
  Stereo output(0);
  const host::ParameterUpdate updates[] = {{0, 0.25}};
  const host::MidiEvent midi[] = {{5, 0x90, 60, 100}};
  auto out = output.out();
  auto block = plugin->process(input.in(), out, FRAMES, updates, midi);
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_EQ(block->frames, FRAMES);
  EXPECT_EQ(block->channels, 2u);
  EXPECT_EQ(output.left, input.times(0.5f).left);
  EXPECT_EQ(output.right, input.times(0.5f).right);

  auto state = plugin->save_state();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(member(*state, "kind"), json::Value("parameters"));
  ASSERT_TRUE(plugin->set_parameter(0, 1.0));
  auto loaded = plugin->load_state(*state);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->at(0).value, 0.25);

  auto editor = plugin->toggle_editor();  // flags=0: no editor
  ASSERT_TRUE(editor) << editor.error().text();
  EXPECT_FALSE(editor->open);
  EXPECT_EQ(editor->error, "This VST2 plug-in has no native editor");

  ASSERT_TRUE(plugin->close());
  EXPECT_EQ(plugin->exited()->code, 0);
  EXPECT_EQ(plugin->error_output(), "");
  // What reached the plug-in: the update before the block, the event with it.
  const auto lines = read_lines(log);
  EXPECT_EQ(lines_starting(lines, "events"), std::vector<std::string>{"events 1 5:144:60:100"});
  EXPECT_EQ(lines_starting(lines, "set 0"),
            (std::vector<std::string>{"set 0 0.25", "set 0 1", "set 0 0.25"}));
}

TEST(Host, BlocksInFlightComeBackInOrderWithTheirOwnUpdates) {
  ScratchDir dir;
  auto plugin = open_test_plugin("", dir.path() / "log.txt");
  ASSERT_TRUE(plugin) << plugin.error().text();
  // Each block sets its own gain, so an answer taken for the wrong block shows at once.
  const std::array<double, 6> values{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  const Stereo input;
  std::vector<host::ParameterUpdate> updates;
  for (double v : values) updates.push_back({0, v});
  std::vector<std::uint64_t> tickets;
  std::size_t collected = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto in = input.in();
    auto ticket = plugin->submit_process(
        Block{.inputs = in, .frames = FRAMES, .updates = std::span(updates).subspan(i, 1)});
    ASSERT_TRUE(ticket) << ticket.error().text();
    tickets.push_back(*ticket);
    // Two in flight while more follow, then drain.
    while (plugin->in_flight() > (i + 1 < values.size() ? 1u : 0u)) {
      Stereo output(0);
      auto out = output.out();
      auto block = plugin->collect(out);
      ASSERT_TRUE(block) << block.error().text();
      EXPECT_EQ(block->id, tickets[collected]);
      const float gain = 2.0f * static_cast<float>(values[collected]);
      EXPECT_EQ(output.left, input.times(gain).left) << collected;
      ++collected;
    }
  }
  EXPECT_EQ(collected, values.size());
  EXPECT_TRUE(plugin->close());
}

TEST(Host, ExamplePlugins) {
  {
    auto gain = Plugin::open((EXAMPLE_PLUGINS / "orvane_gain.dll").string(), 44100, FRAMES,
                             test_options({}));
    ASSERT_TRUE(gain) << gain.error().text();
    EXPECT_EQ(gain->description().parameters.at(0).name, "Gain");
    EXPECT_TRUE(gain->description().native_editor_supported);
    const Stereo input;
    Stereo output(0);
    auto out = output.out();
    ASSERT_TRUE(gain->process(input.in(), out, FRAMES));  // 0 dB, full mix: unchanged
    for (std::size_t i = 0; i < FRAMES; ++i) EXPECT_NEAR(output.left[i], input.left[i], 1e-6);
    EXPECT_TRUE(gain->close());
  }
  auto sine =
      Plugin::open((EXAMPLE_PLUGINS / "orvane_sine.dll").string(), 48000, FRAMES, test_options({}));
  ASSERT_TRUE(sine) << sine.error().text();
  EXPECT_TRUE(sine->description().is_instrument);
  EXPECT_EQ(sine->description().inputs, 0u);
  Stereo output(0);
  auto out = output.out();
  const host::MidiEvent note_on[] = {{0, 0x90, 69, 127}};
  float peak = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sine->process({}, out, FRAMES, {},
                              i == 0 ? std::span(note_on) : std::span<const host::MidiEvent>()));
    for (float sample : output.left) peak = std::max(peak, std::abs(sample));
  }
  EXPECT_GT(peak, 0.01f);
  auto state = sine->save_state();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(member(*state, "binary_sha256"), json::Value(sine->description().binary_sha256));
  EXPECT_TRUE(sine->close());
}

TEST(Host, RefusalStopsTheWorkerWithItsOwnLine) {
  ScratchDir dir;
  auto plugin = open_test_plugin("", dir.path() / "log.txt", TEST_PLUGIN, false);
  ASSERT_TRUE(plugin) << plugin.error().text();
  Stereo input;
  input.left[3] = NAN;
  Stereo output(0);
  auto out = output.out();
  auto block = plugin->process(input.in(), out, FRAMES);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().kind, ErrorKind::refused);
  EXPECT_EQ(block.error().op, "process");
  EXPECT_EQ(block.error().message, "Non-finite input audio");
  ASSERT_TRUE(block.error().exit);
  EXPECT_EQ(block.error().exit->code, 1);
  EXPECT_EQ(block.error().error_output, "Orvane VST2 worker: Non-finite input audio\n");
  EXPECT_EQ(host::exit_code(block.error()), host::EXIT_FAILED);
}

}  // namespace
}  // namespace orvane::e2e
