// A host's block loop allocates nothing: every global operator new of this executable is
// counted while the real worker under Wine processes blocks one at a time and two in flight,
// with parameter updates and MIDI events. Its own executable: the counting replaces the global
// allocation functions.
#include <gtest/gtest.h>

#include <array>

#include "host/plugin.hpp"
#include "host/testing/counting_new.hpp"

namespace orvane::host {
namespace {

constexpr std::uint32_t FRAMES = 256;
constexpr int BLOCKS = 400;

std::expected<Plugin, Error> open_test_plugin() {
  Launch launch{.launcher = {ORVANE_WINE_RUN},
                .worker = ORVANE_WINDOWS_BUILD_DIR "/orvane-vst2-worker.exe",
                .environment = {{"ORVANE_TEST_PLUGIN", "params=3"}}};
  return Plugin::open(ORVANE_WINDOWS_BUILD_DIR "/tests/plugins/test_plugin.dll", 48000, FRAMES,
                      Options{.launch = launch});
}

struct Buffers {
  std::array<std::array<float, FRAMES>, 2> in{};
  std::array<std::array<float, FRAMES>, 2> out{};
  std::array<const float*, 2> inputs{in[0].data(), in[1].data()};
  std::array<float*, 2> outputs{out[0].data(), out[1].data()};
};

// Varied blocks: lengths, updates and events differ from one to the next.
Block block_of(const Buffers& buffers, int i) {
  static const ParameterUpdate updates[] = {{0, 0.25}, {1, 0.75}, {2, 0.5}};
  static const MidiEvent events[] = {{0, 0x90, 60, 100}, {10, 0x80, 60, 0}, {99, 0xB0, 7, 64}};
  return Block{.inputs = buffers.inputs,
               .frames = i % 2 == 0 ? FRAMES : 100,
               .updates = std::span(updates).first(i % 4),
               .midi = std::span(events).first(i % 3 + 1)};
}

TEST(HostAllocations, NoneAfterTheFirstBlocks) {
  auto plugin = open_test_plugin();
  ASSERT_TRUE(plugin) << plugin.error().text();
  Buffers buffers;
  for (auto& plane : buffers.in) plane.fill(0.125f);
  // Warm-up: the buffers grow to the largest block and to two in flight.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(plugin->submit_process(block_of(buffers, i)));
    ASSERT_TRUE(plugin->submit_process(block_of(buffers, i + 1)));
    ASSERT_TRUE(plugin->collect(buffers.outputs));
    ASSERT_TRUE(plugin->collect(buffers.outputs));
  }

  int failures = 0;
  const std::uint64_t before = test_support::g_allocations.load();
  for (int i = 0; i < BLOCKS; ++i) {
    const Block block = block_of(buffers, i);
    auto one =
        plugin->process(block.inputs, buffers.outputs, block.frames, block.updates, block.midi);
    if (!one) ++failures;
  }
  for (int i = 0; i < BLOCKS; ++i) {
    if (!plugin->submit_process(block_of(buffers, i))) ++failures;
    if (plugin->in_flight() == 2 && !plugin->collect(buffers.outputs)) ++failures;
  }
  if (!plugin->collect(buffers.outputs)) ++failures;
  const std::uint64_t allocations = test_support::g_allocations.load() - before;

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(plugin->close());
}

// Blocks split where their updates fall inside them, with a transport: each part is sent and
// collected in turn, from buffers the Plugin keeps.
TEST(HostAllocations, NoneForBlocksSplitAtTheirUpdates) {
  auto plugin = open_test_plugin();
  ASSERT_TRUE(plugin) << plugin.error().text();
  Buffers buffers;
  for (auto& plane : buffers.in) plane.fill(0.125f);
  static const ParameterUpdate updates[] = {
      {0, 0.25, 0}, {1, 0.75, 50}, {2, 0.5, 120}, {0, 0.5, 200}};
  static const MidiEvent events[] = {{0, 0x90, 60, 100}, {60, 0x80, 60, 0}, {199, 0xB0, 7, 64}};
  Transport transport{.tempo = 100, .ppq_position = 0.0};
  auto block = [&](int i) {
    transport.sample_position = double(i) * FRAMES;
    *transport.ppq_position = transport.sample_position * 100 / 60 / 48000;
    return Block{.inputs = buffers.inputs,
                 .frames = FRAMES,
                 .updates = std::span(updates).first(1 + i % 4),
                 .midi = std::span(events).first(i % 3 + 1),
                 .transport = &transport};
  };
  // Warm-up: every shape of block once, so that the buffers grow to the largest part.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(plugin->process(block(i), buffers.outputs));

  int failures = 0;
  const std::uint64_t before = test_support::g_allocations.load();
  for (int i = 0; i < BLOCKS; ++i) {
    if (!plugin->process(block(i), buffers.outputs)) ++failures;
  }
  const std::uint64_t allocations = test_support::g_allocations.load() - before;

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(plugin->close());
}

}  // namespace
}  // namespace orvane::host
