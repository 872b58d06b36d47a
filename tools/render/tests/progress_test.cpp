#include "render/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "temp_dir.hpp"

namespace orvane::render {
namespace {

TEST(ProgressWantedTest, OnlyOnATerminalAndNotWhenQuiet) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(progress_wanted(pipe_fds[1], false));
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  test::TempDir dir;
  const int file = open((dir / "log").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(progress_wanted(file, false));
  close(file);

  int leader = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&leader, &terminal, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(progress_wanted(terminal, false));
  EXPECT_FALSE(progress_wanted(terminal, true));
  close(leader);
  close(terminal);
}

TEST(ProgressLineTest, ShowsBarPercentageSpeedAndTimeLeft) {
  const struct {
    double fraction, speed, left;
    const char* line;
  } cases[] = {
      {0.0, 0.0, -1, "[--------------------]   0%  0.0x real time  -:-- left"},
      {0.5, 12.34, 7.0, "[##########----------]  50%  12.3x real time  0:07 left"},
      {0.999, 1.0, 0.2, "[###################-]  99%  1.0x real time  0:01 left"},
      {1.0, 250.0, 0.0, "[####################] 100%  250.0x real time  0:00 left"},
      {0.25, 0.5, 3725, "[#####---------------]  25%  0.5x real time  1:02:05 left"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line(c.fraction, c.speed, c.left), c.line);
}

class ProgressBarTest : public ::testing::Test {
 protected:
  ProgressBar bar(bool enabled) {
    return ProgressBar(
        enabled, 1000, [this](std::string_view text) { out += text; }, [this] { return now; });
  }
  std::string out;
  double now = 100.0;
};

TEST_F(ProgressBarTest, StartsAfterASecondAndRedrawsAtMostTenTimesASecond) {
  ProgressBar progress = bar(true);
  now = 100.5;
  progress.update(500, 10000);
  EXPECT_EQ(out, "");  // a render that ends within a second shows nothing
  now = 101.0;
  progress.update(1000, 10000);
  EXPECT_EQ(out, "\r[##------------------]  10%  1.0x real time  0:09 left");
  out.clear();
  now = 101.05;
  progress.update(1100, 10000);
  EXPECT_EQ(out, "");
  now = 102.0;
  progress.update(10000, 10000);
  progress.finish();
  EXPECT_EQ(out,
            "\r[####################] 100%  5.0x real time  0:00 left"
            "\r[####################] 100%  5.0x real time  0:00 left\n");
}

TEST_F(ProgressBarTest, AShorterLineCoversTheLongerOneBeforeIt) {
  ProgressBar progress = bar(true);
  now = 101.0;
  progress.update(1, 10000000);  // hours left
  out.clear();
  now = 102.0;
  progress.update(9000000, 10000000);
  EXPECT_EQ(out, "\r[##################--]  90%  4500.0x real time  0:01 left   ");
}

TEST_F(ProgressBarTest, DrawsNothingWhenOffOrWhenNothingWasShown) {
  ProgressBar off = bar(false);
  now = 200.0;
  off.update(5, 10);
  off.finish();
  ProgressBar quick = bar(true);
  quick.update(10, 10);
  quick.finish();
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace orvane::render
