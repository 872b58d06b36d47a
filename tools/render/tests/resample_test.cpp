#include "render/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace orvane::render {
namespace {

std::vector<float> sine(double frequency, std::uint32_t rate, std::size_t frames) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * i / rate));
  }
  return out;
}

TEST(ResampleTest, LengthsRoundToTheNearestFrame) {
  EXPECT_EQ(resampled_frames(44100, 44100, 48000), 48000u);
  EXPECT_EQ(resampled_frames(1, 44100, 48000), 1u);
  EXPECT_EQ(resampled_frames(100, 48000, 44100), 92u);  // 91.875
  EXPECT_EQ(resampled_frames(3, 2, 1), 2u);             // 1.5 goes up
}

TEST(ResampleTest, KeepsASineInPlaceAndAtItsLevel) {
  // A 1 kHz sine from 44.1 to 96 kHz and back lines up with the same sine at each rate.
  const Planes at44{sine(1000, 44100, 44100), sine(1000, 44100, 44100)};
  auto at96 = resample(at44, 44100, 96000);
  ASSERT_TRUE(at96) << at96.error();
  ASSERT_EQ(at96->size(), 2u);
  ASSERT_EQ((*at96)[0].size(), 96000u);
  const std::vector<float> reference = sine(1000, 96000, 96000);
  double worst = 0;
  // Away from the ends, where the filter sees the signal start and stop.
  for (std::size_t i = 1000; i < 95000; ++i) {
    worst = std::max(worst, std::abs(double((*at96)[1][i]) - reference[i]));
  }
  EXPECT_LT(worst, 1e-4);

  auto back = resample(*at96, 96000, 44100);
  ASSERT_TRUE(back);
  ASSERT_EQ((*back)[0].size(), 44100u);
  worst = 0;
  for (std::size_t i = 500; i < 43600; ++i) {
    worst = std::max(worst, std::abs(double((*back)[0][i]) - at44[0][i]));
  }
  EXPECT_LT(worst, 1e-4);
}

TEST(ResampleTest, EqualRatesCopyAndZeroRatesAreRefused) {
  const Planes planes{{0.1f, 0.2f}};
  EXPECT_EQ(resample(planes, 48000, 48000), planes);
  EXPECT_FALSE(resample(planes, 0, 48000));
}

}  // namespace
}  // namespace orvane::render
