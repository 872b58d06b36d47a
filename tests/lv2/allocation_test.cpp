// The bridge's run() allocates nothing once the first blocks have sized its buffers: every
// global operator new of this process (the bridge library's among them) is counted over blocks
// with and without control changes. Its own executable: the counting replaces the global
// allocation functions.
#include "host/testing/counting_new.hpp"
#include "mini_host.hpp"

namespace orvane::lv2_test {
namespace {

using host::test_support::g_allocations;

TEST(Lv2Allocation, RunAllocatesNothingAfterTheFirstBlocks) {
  Scratch scratch;
  const fs::path bundle = gain_bundle(scratch);
  Instance instance(bundle);
  ASSERT_TRUE(instance.ready());
  float gain = 0.5f;
  instance.connect_gain(&gain);
  for (int i = 0; i < 20; ++i) instance.run();
  const std::uint64_t before = g_allocations.load();
  for (int i = 0; i < 500; ++i) {
    if (i % 10 == 0) gain = i % 20 == 0 ? 0.75f : 0.25f;  // a parameter update with the block
    instance.run();
  }
  EXPECT_EQ(g_allocations.load() - before, 0u);
  EXPECT_NEAR(instance.run()[63], 0.0079433f, 1e-6);  // -42 dB: the last update arrived
}

}  // namespace
}  // namespace orvane::lv2_test
