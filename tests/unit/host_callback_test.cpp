#include "vst2/host_callback.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

#include "vst2/signals.hpp"

namespace orvane {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

std::intptr_t call(std::int32_t opcode, std::int32_t index = 0, std::intptr_t value = 0) {
  return host_callback(nullptr, opcode, index, value, nullptr, 0.0f);
}

std::intptr_t size_window(std::int32_t width, std::intptr_t height) {
  return call(vst2::audioMasterSizeWindow, width, height);
}

// Each test starts and ends with the main thread's record as a fresh thread would have it.
class HostCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override { signals() = Signals{}; }
  void TearDown() override { signals() = Signals{}; }

  static void open_window() { signals().window_open = true; }
};

TEST_F(HostCallbackTest, AnswersVersionWithoutAnEffect) {
  EXPECT_EQ(call(vst2::audioMasterVersion), 2400);
}

TEST_F(HostCallbackTest, ReportsTheProcessWideRateAndBlockSizeAsTheyAreNow) {
  current_sample_rate.store(44100, std::memory_order_relaxed);
  current_block_size.store(512, std::memory_order_relaxed);
  EXPECT_EQ(call(vst2::audioMasterGetSampleRate), 44100);
  EXPECT_EQ(call(vst2::audioMasterGetBlockSize), 512);

  // Zero-extended, not sign-extended.
  current_sample_rate.store(0xFFFFFFFFu, std::memory_order_relaxed);
  EXPECT_EQ(call(vst2::audioMasterGetSampleRate), std::intptr_t{0xFFFFFFFF});
  current_sample_rate.store(0, std::memory_order_relaxed);
  current_block_size.store(0, std::memory_order_relaxed);
}

TEST_F(HostCallbackTest, EveryOtherOpcodeAnswersZeroAndRecordsNothing) {
  open_window();
  current_sample_rate.store(48000, std::memory_order_relaxed);
  // Arguments that would be an acceptable size request, so a wrong dispatch would show.
  for (std::int32_t opcode :
       {0, 2, 7, 13, 14, 18, 23, 32, 33, 37, 1000, -1, -15,
        std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(opcode);
    EXPECT_EQ(call(opcode, 640, 480), 0);
  }
  EXPECT_FALSE(signals().pending_resize.has_value());
  current_sample_rate.store(0, std::memory_order_relaxed);
}

TEST_F(HostCallbackTest, SizeWindowRecordsAcceptedSizesAndTheLaterOneWins) {
  open_window();
  EXPECT_EQ(size_window(640, 480), 1);
  EXPECT_EQ(signals().pending_resize, (Size{640, 480}));
  EXPECT_EQ(size_window(8192, 8192), 1);
  EXPECT_EQ(signals().pending_resize, (Size{8192, 8192}));
  EXPECT_EQ(size_window(1, 1), 1);
  EXPECT_EQ(signals().pending_resize, (Size{1, 1}));
}

TEST_F(HostCallbackTest, SizeWindowRefusesOutOfRangeSizesAndKeepsTheEarlierRequest) {
  struct Case {
    const char* what;
    std::int32_t width;
    std::intptr_t height;
  };
  const Case cases[] = {
      {"zero width", 0, 100},
      {"width above the limit", 8193, 100},
      {"negative width (index read as unsigned)", -1, 100},
      {"zero height", 100, 0},
      {"height above the limit", 100, 8193},
      {"negative height", 100, -1},
      {"height whose low 32 bits are in range", 100, (std::intptr_t{1} << 32) + 480},
      {"most negative height", 100, std::numeric_limits<std::intptr_t>::min()},
  };
  open_window();
  ASSERT_EQ(size_window(300, 200), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(size_window(c.width, c.height), 0);
    EXPECT_EQ(signals().pending_resize, (Size{300, 200}));
  }
}

TEST_F(HostCallbackTest, SizeWindowNeedsAnOpenWindowThatIsNotClosing) {
  struct Case {
    const char* what;
    Signals record;
  };
  const Case cases[] = {
      {"no window", Signals{}},
      {"close requested", Signals{std::nullopt, true, true, false}},
      {"window destroyed", Signals{std::nullopt, true, false, true}},
      {"destroyed and closing", Signals{std::nullopt, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    signals() = c.record;
    EXPECT_EQ(size_window(640, 480), 0);
    EXPECT_FALSE(signals().pending_resize.has_value());
  }
}

TEST_F(HostCallbackTest, SizeWindowFromAnotherThreadIsRefusedWhileTheMainWindowIsOpen) {
  open_window();
  std::intptr_t answer = -1;
  bool other_record_touched = true;
  std::thread other([&] {
    answer = size_window(640, 480);
    const Signals& own = signals();
    other_record_touched = own.window_open || own.pending_resize.has_value();
  });
  other.join();
  EXPECT_EQ(answer, 0);
  EXPECT_FALSE(other_record_touched);
  EXPECT_FALSE(signals().pending_resize.has_value());
  EXPECT_EQ(size_window(640, 480), 1);
}

}  // namespace
}  // namespace orvane
