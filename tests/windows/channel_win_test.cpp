#include "tests/unit/channel_tests.hpp"
#include "win32/monitor.hpp"

namespace orvane {

using WindowsMonitors = ::testing::Types<StdMonitor, SrwMonitor, SpinningSrwMonitor>;
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ChannelTest, WindowsMonitors);
using PacedMonitors = ::testing::Types<SrwMonitor, SpinningSrwMonitor>;
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ChannelPaceTest, PacedMonitors);

namespace {

// The poll before sleeping follows the waits it sees: none once waits are longer than polling
// can catch, twice a short wait's length (at most SpinBudget::MAX) once they are short again.
TEST(SpinBudgetTest, FollowsTheLengthOfRecentWaits) {
  using std::chrono::microseconds;
  struct Case {
    microseconds waits;
    std::chrono::nanoseconds low, high;  // where the budget settles
  };
  const Case cases[] = {
      {microseconds(5000), microseconds(0), SpinBudget::MIN},  // a block every 5 ms
      {microseconds(10), microseconds(19), microseconds(21)},  // a busy pipeline
      {microseconds(80), microseconds(99), SpinBudget::MAX},   // polling still pays
      {microseconds(150), microseconds(0), SpinBudget::MIN},   // too long to poll for
      {microseconds(30), microseconds(59), microseconds(61)},  // back from no polling at all
  };
  SpinBudget budget;
  EXPECT_EQ(budget.spin(), SpinBudget::MAX);
  for (const Case& c : cases) {
    for (int i = 0; i < 100; ++i) budget.record(c.waits);
    EXPECT_GE(budget.spin(), c.low) << c.waits.count() << " us waits";
    EXPECT_LE(budget.spin(), c.high) << c.waits.count() << " us waits";
  }
}

}  // namespace

}  // namespace orvane
