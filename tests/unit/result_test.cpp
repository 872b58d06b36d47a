// The public result type: the interface of std::expected, conversions both ways, a value type
// that is also the error type, void, and move-only values.
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace orvane {
namespace {

Result<int, std::string> half(int n) {
  if (n % 2 != 0) return std::unexpected("odd: " + std::to_string(n));
  return n / 2;
}

std::expected<int, std::string> twice_half(int n) {
  auto h = half(n);
  if (!h) return std::unexpected(std::move(h.error()));
  return half(*h * 4);  // a Result handed on as std::expected
}

TEST(Result, ReadsLikeExpected) {
  auto good = half(8);
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(static_cast<bool>(good));
  EXPECT_EQ(*good, 4);
  EXPECT_EQ(good.value(), 4);
  EXPECT_EQ(good.value_or(0), 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd: 3");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_EQ(twice_half(8), 8);
  EXPECT_EQ(twice_half(3).error(), "odd: 3");
  const Result<int, std::string> from_expected = std::expected<int, std::string>(5);
  EXPECT_EQ(*from_expected, 5);
  const Result<int, std::string> failed = Failure(std::string("no"));
  EXPECT_EQ(failed.error(), "no");
}

TEST(Result, ValueAndErrorOfOneTypeStayApart) {
  const Result<std::string, std::string> value = std::string("v");
  const Result<std::string, std::string> error = std::unexpected(std::string("e"));
  EXPECT_TRUE(value);
  EXPECT_EQ(*value, "v");
  EXPECT_EQ(value->size(), 1u);
  EXPECT_FALSE(error);
  EXPECT_EQ(error.error(), "e");
}

TEST(Result, VoidAndMoveOnly) {
  Result<void, std::string> done;
  EXPECT_TRUE(done);
  Result<void, std::string> not_done = std::unexpected(std::string("late"));
  EXPECT_EQ(not_done.error(), "late");
  std::expected<void, std::string> back = std::move(not_done);
  EXPECT_EQ(back.error(), "late");
  Result<std::unique_ptr<int>, std::string> owned = std::make_unique<int>(7);
  std::unique_ptr<int> taken = *std::move(owned);
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace orvane
