// The host library with the worker's extensions (its default): calls it refuses before sending,
// refusals that leave the Plugin usable, names and programs, states of another build, per-call
// timeouts, a crash as its own kind, and a moved-from Plugin; on the test plug-ins and on real
// third-party plug-ins.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "host/plugin.hpp"
#include "tests/e2e/harness.hpp"

namespace orvane::e2e {
namespace {

using host::ErrorKind;
using host::MidiEvent;
using host::ParameterUpdate;
using host::Plugin;
using namespace std::chrono_literals;

constexpr std::uint32_t FRAMES = 64;
const std::filesystem::path SHARED_PLUGINS = ORVANE_SHARED_PLUGINS_DIR;
const std::filesystem::path MISBEHAVING = TEST_PLUGINS / "misbehaving_plugin.dll";

std::expected<Plugin, host::Error> open_with(const std::filesystem::path& dll,
                                             const Environment& environment = {}) {
  return Plugin::open(dll.string(), 48000, FRAMES,
                      host::Options{.launch = test_launch(environment)});
}

// Planes for any channel count, all of one value.
struct Planes {
  Planes(std::size_t channels, float value)
      : samples(channels, std::vector<float>(FRAMES, value)) {
    for (auto& plane : samples) {
      in_planes.push_back(plane.data());
      out_planes.push_back(plane.data());
    }
  }
  std::span<const float* const> in() const { return in_planes; }
  std::span<float* const> out() const { return out_planes; }
  std::vector<std::vector<float>> samples;
  std::vector<const float*> in_planes;
  std::vector<float*> out_planes;
};

// Calls the library refuses itself: nothing is sent, and the Plugin goes on.
void expect_checked_before_sending(Plugin& plugin) {
  const host::Description& d = plugin.description();
  Planes input(d.inputs, 0.1f), output(d.outputs, 0);
  const std::uint32_t params = static_cast<std::uint32_t>(d.parameters.size());
  const ParameterUpdate bad_index[] = {{params, 0.5}};
  const ParameterUpdate bad_value[] = {{0, 1.5}};
  const ParameterUpdate nan_value[] = {{0, NAN}};
  const MidiEvent late[] = {{FRAMES, 0x90, 60, 100}};
  const MidiEvent no_status[] = {{0, 0x40, 60, 100}};
  const MidiEvent high_data[] = {{0, 0x90, 128, 100}};
  struct Case {
    std::span<const ParameterUpdate> updates;
    std::span<const MidiEvent> midi;
    std::uint32_t frames;
    const char* says;
  };
  const Case cases[] = {
      {bad_index, {}, FRAMES, "no parameter"},
      {bad_value, {}, FRAMES, "not within 0"},
      {nan_value, {}, FRAMES, "not within 0"},
      {{}, late, FRAMES, "MIDI event 0: its delta is past the block"},
      {{}, no_status, FRAMES, "status byte"},
      {{}, high_data, FRAMES, "data byte"},
      {{}, {}, 0, "frames"},
      {{}, {}, FRAMES + 1, "frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    if (params == 0 && !c.updates.empty()) continue;
    auto block = plugin.process(input.in(), output.out(), c.frames, c.updates, c.midi);
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().kind, ErrorKind::usage) << block.error().text();
    EXPECT_NE(block.error().message.find(c.says), std::string::npos) << block.error().text();
  }
  auto index = plugin.set_parameter(params, 0.5);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().kind, ErrorKind::usage);
  EXPECT_EQ(index.error().op, "set_parameter");
  if (params > 0) {
    auto value = plugin.set_parameter(0, -0.5);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, ErrorKind::usage);
  }
  Planes wrong(d.inputs + 1, 0.1f);
  EXPECT_FALSE(plugin.process(wrong.in(), output.out(), FRAMES));
  EXPECT_FALSE(plugin.exited());
}

TEST(HostExtensions, RefusalsLeaveThePluginUsable) {
  ScratchDir dir;
  auto plugin = open_with(TEST_PLUGIN, {{"ORVANE_TEST_PLUGIN", "programs=2"},
                                        {"ORVANE_TEST_PLUGIN_LOG", (dir.path() / "log").string()}});
  ASSERT_TRUE(plugin) << plugin.error().text();
  EXPECT_EQ(plugin->description().extensions,
            (std::vector<std::string>{"recoverable_errors", "plugin_info", "state_other_build",
                                      "transport", "latency", "plugin_events", "channel_layout"}));
  expect_checked_before_sending(*plugin);

  // What only the worker can see: non-finite input, a state of another plug-in.
  Planes input(2, 0.25f), output(2, 0);
  input.samples[1][3] = INFINITY;
  auto block = plugin->process(input.in(), output.out(), FRAMES);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().kind, ErrorKind::refused);
  EXPECT_EQ(block.error().message, "Non-finite input audio");
  EXPECT_TRUE(block.error().recovered);
  EXPECT_EQ(host::exit_code(block.error()), host::EXIT_FAILED);
  auto state = plugin->save_state();
  ASSERT_TRUE(state) << state.error().text();
  json::Value foreign = *state;
  (*foreign.if_object())["binary_sha256"] = json::Value(std::string(64, 'f'));
  auto strict = plugin->load_state(foreign);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "State is incompatible with this VST2 DLL");
  EXPECT_TRUE(strict.error().recovered);
  EXPECT_TRUE(plugin->load_state(foreign, true));

  // Blocks in flight around a refused one come back in order.
  Planes good(2, 0.25f);
  ASSERT_TRUE(plugin->submit_process({.inputs = good.in(), .frames = FRAMES}));
  ASSERT_TRUE(plugin->submit_process({.inputs = input.in(), .frames = FRAMES}));
  ASSERT_TRUE(plugin->submit_process({.inputs = good.in(), .frames = FRAMES}));
  EXPECT_TRUE(plugin->collect(output.out()));
  EXPECT_FALSE(plugin->collect(output.out()));
  auto last = plugin->collect(output.out());
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(output.samples[0][0], 0.25f);
  EXPECT_EQ(plugin->in_flight(), 0u);

  auto programs = plugin->select_program(1);
  ASSERT_TRUE(programs) << programs.error().text();
  EXPECT_EQ(plugin->description().program, 1);
  EXPECT_EQ(plugin->select_program(2).error().kind, ErrorKind::usage);
  EXPECT_TRUE(plugin->close());
  // Nothing of a refused call reached the plug-in: only the save's reads and the one load.
  EXPECT_EQ(lines_starting(read_lines(dir.path() / "log"), "set "),
            (std::vector<std::string>{"set 0 0.5", "set 1 0.5"}));
}

TEST(HostExtensions, APerCallTimeoutAndACrashOfItsOwnKind) {
  struct Case {
    const char* behaviour;
    ErrorKind kind;
  };
  for (const Case& c : {Case{"hang=process", ErrorKind::timed_out},
                        Case{"crash=process", ErrorKind::crashed}}) {
    SCOPED_TRACE(c.behaviour);
    auto plugin = open_with(MISBEHAVING, {{"ORVANE_MISBEHAVING_PLUGIN", c.behaviour}});
    ASSERT_TRUE(plugin) << plugin.error().text();
    Planes input(2, 0.1f), output(2, 0);
    const auto start = std::chrono::steady_clock::now();
    auto block = plugin->process(input.in(), output.out(), FRAMES, {}, {}, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().kind, c.kind) << block.error().text();
    EXPECT_TRUE(host::plugin_crashed(block.error()) == (c.kind == ErrorKind::crashed));
    EXPECT_EQ(host::exit_code(block.error()),
              c.kind == ErrorKind::crashed ? host::EXIT_ENDED : host::EXIT_TIMED_OUT);
    if (c.kind == ErrorKind::timed_out) {
      EXPECT_EQ(block.error().deadline, 300ms);
      EXPECT_LT(took, 3s);
    }
    EXPECT_EQ(plugin->parameters().error().kind, ErrorKind::usage);
  }
}

TEST(HostExtensions, AMovedFromPluginFailsEveryCall) {
  auto plugin = open_with(TEST_PLUGIN);
  ASSERT_TRUE(plugin) << plugin.error().text();
  Plugin moved = std::move(*plugin);
  Planes input(2, 0.1f), output(2, 0);
  EXPECT_EQ(plugin->parameters().error().kind, ErrorKind::usage);
  EXPECT_EQ(plugin->set_parameter(0, 0.5).error().message, "the Plugin was moved from");
  EXPECT_EQ(plugin->process(input.in(), output.out(), FRAMES).error().kind, ErrorKind::usage);
  EXPECT_EQ(plugin->save_state().error().kind, ErrorKind::usage);
  EXPECT_EQ(plugin->close().error().kind, ErrorKind::usage);
  EXPECT_EQ(plugin->description().inputs, 0u);
  EXPECT_EQ(plugin->in_flight(), 0u);
  EXPECT_FALSE(plugin->exited());
  EXPECT_TRUE(moved.parameters());
  *plugin = std::move(moved);  // assigned back: usable again
  EXPECT_TRUE(plugin->close());
}

class RealPlugin : public ::testing::TestWithParam<const char*> {};

TEST_P(RealPlugin, NamesChecksRefusalsAndStatesOfAnotherBuild) {
  const std::filesystem::path dll = SHARED_PLUGINS / GetParam();
  if (!std::filesystem::exists(dll)) GTEST_SKIP() << "no " << dll;
  auto plugin = open_with(dll);
  ASSERT_TRUE(plugin) << plugin.error().text();
  const host::Description& d = plugin->description();
  EXPECT_FALSE(d.name.empty());
  EXPECT_FALSE(d.vendor.empty());
  EXPECT_EQ(d.program_names.size(), static_cast<std::size_t>(d.programs));
  expect_checked_before_sending(*plugin);

  Planes input(d.inputs, 0.1f), output(d.outputs, 0);
  if (d.inputs > 0) {
    input.samples[0][0] = NAN;
    auto refused = plugin->process(input.in(), output.out(), FRAMES);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().recovered) << refused.error().text();
    input.samples[0][0] = 0.1f;
  }
  const MidiEvent note[] = {{3, 0x90, 60, 100}};
  auto block = plugin->process(input.in(), output.out(), FRAMES, {}, note);
  ASSERT_TRUE(block) << block.error().text();

  auto state = plugin->save_state();
  ASSERT_TRUE(state) << state.error().text();
  json::Value rebuilt = *state;
  (*rebuilt.if_object())["binary_sha256"] = json::Value(std::string(64, '1'));
  EXPECT_TRUE(plugin->load_state(*state));
  EXPECT_FALSE(plugin->load_state(rebuilt));
  auto loaded = plugin->load_state(rebuilt, true);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->size(), d.parameters.size());
  if (d.programs > 0) EXPECT_TRUE(plugin->select_program(0));
  EXPECT_TRUE(plugin->close());
}

INSTANTIATE_TEST_SUITE_P(Shared, RealPlugin,
                         ::testing::Values("Nekobi-vst.dll", "MVerb-vst.dll",
                                           "d_parameters-vst.dll"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('-'));
                         });

}  // namespace
}  // namespace orvane::e2e
