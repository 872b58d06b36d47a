#include "tests/unit/channel_tests.hpp"
#include "win32/monitor.hpp"

namespace orvane {

using WindowsMonitors = ::testing::Types<StdMonitor, SrwMonitor, SpinningSrwMonitor>;
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ChannelTest, WindowsMonitors);
using PacedMonitors = ::testing::Types<SrwMonitor, SpinningSrwMonitor>;
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ChannelPaceTest, PacedMonitors);

namespace {

// A waiter whose waits last `wait` each, on the budget: a poll at least that long sees the end,
// else the waiter sleeps and the wake-up adds `wake`. Returns how many waits the poll caught, and
// the share of the waiting time spent polling.
struct Polled {
  int caught = 0;
  double micros = 0, waited_micros = 0;
  double share() const { return micros / waited_micros; }
};
Polled simulate(SpinBudget& budget, std::chrono::microseconds wait, int count,
                std::chrono::microseconds wake = std::chrono::microseconds(60)) {
  Polled polled;
  for (int i = 0; i < count; ++i) {
    const std::chrono::nanoseconds poll = budget.next();
    const bool caught = poll >= wait;
    polled.caught += caught;
    const std::chrono::nanoseconds waited = caught ? wait : wait + wake;
    polled.micros += std::chrono::duration<double, std::micro>(caught ? wait : poll).count();
    polled.waited_micros += std::chrono::duration<double, std::micro>(waited).count();
    budget.record(waited, caught);
  }
  return polled;
}

// The budget follows the waits it sees: short waits are polled for, waits that polling cannot
// catch soon cost only the occasional probe (under 2% of the time waited), and a probe finds
// short waits again even when their wake-ups made them look too long to poll for.
TEST(SpinBudgetTest, PollsForShortWaitsOnly) {
  using std::chrono::microseconds;
  SpinBudget budget;
  EXPECT_EQ(simulate(budget, microseconds(10), 200).caught, 200);  // a busy pipeline

  (void)simulate(budget, microseconds(5000), 100);  // a block every 5 ms: settle
  EXPECT_LT(simulate(budget, microseconds(5000), 1000).share(), 0.02);

  // 40 us waits that look like 140 us when slept through: a probe brings polling back.
  const Polled back = simulate(budget, microseconds(40), 300, microseconds(100));
  EXPECT_GE(back.caught, 250);

  (void)simulate(budget, microseconds(110), 100);  // just beyond the longest poll: settle
  EXPECT_LT(simulate(budget, microseconds(110), 2000).share(), 0.02);
}
}  // namespace

}  // namespace orvane
