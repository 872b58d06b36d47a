#include <chrono>
#include <thread>

#include "tests/unit/channel_tests.hpp"
#include "win32/monitor.hpp"

namespace orvane {

using WindowsMonitors = ::testing::Types<StdMonitor, SrwMonitor, SpinningSrwMonitor>;
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ChannelTest, WindowsMonitors);
using PacedMonitors = ::testing::Types<SrwMonitor, SpinningSrwMonitor>;
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ChannelPaceTest, PacedMonitors);

namespace {

// A waiter whose waits last `wait` each, behind the gate: a poll at least that long sees the end,
// else the waiter sleeps and the wake-up adds `wake`. Returns how many waits the poll caught, and
// the share of the waiting time spent polling.
struct Polled {
  int caught = 0;
  double micros = 0, waited_micros = 0;
  double share() const { return micros / waited_micros; }
};
Polled simulate(PollGate& gate, std::chrono::microseconds wait, int count,
                std::chrono::microseconds wake = std::chrono::microseconds(60)) {
  using Micros = std::chrono::duration<double, std::micro>;
  Polled polled;
  for (int i = 0; i < count; ++i) {
    const std::chrono::nanoseconds poll = gate.next();
    const bool caught = poll >= wait;
    const std::chrono::nanoseconds waited = caught ? wait : wait + wake;
    polled.caught += caught;
    polled.micros += Micros(caught ? wait : poll).count();
    polled.waited_micros += Micros(waited).count();
    gate.record(waited, poll > std::chrono::nanoseconds(0), caught);
  }
  return polled;
}

// Short waits are polled for, waits that polling cannot catch soon cost only the occasional
// probe (under 2% of the time waited), and a probe finds short waits again even when their
// wake-ups made them look too long to poll for; waits mostly short keep the polling on.
TEST(PollGateTest, PollsWhilePollingCatchesWaits) {
  using std::chrono::microseconds;
  PollGate gate;
  EXPECT_EQ(simulate(gate, microseconds(10), 200).caught, 200);  // a busy pipeline

  (void)simulate(gate, microseconds(5000), 100);  // a block every 5 ms: settle
  EXPECT_LT(simulate(gate, microseconds(5000), 1000).share(), 0.02);

  // 40 us waits that look like 140 us when slept through: a probe brings polling back.
  EXPECT_GE(simulate(gate, microseconds(40), 300, microseconds(100)).caught, 240);

  // One wait in three too long to catch: the other two are still polled for.
  int caught = 0;
  for (int i = 0; i < 300; ++i) caught += simulate(gate, microseconds(i % 3 ? 30 : 400), 1).caught;
  EXPECT_GE(caught, 190);

  (void)simulate(gate, microseconds(110), 100);  // just beyond the poll: settle
  EXPECT_LT(simulate(gate, microseconds(110), 2000).share(), 0.02);

  // A gate for shorter polls scales with its length.
  PollGate short_gate(microseconds(20));
  EXPECT_EQ(short_gate.next(), microseconds(20));
  EXPECT_EQ(simulate(short_gate, microseconds(10), 200).caught, 200);
  (void)simulate(short_gate, microseconds(25), 100);  // just beyond the poll: settle
  EXPECT_LT(simulate(short_gate, microseconds(25), 2000).share(), 0.02);
}

// A linger polls until its condition holds, in a stream of hand-overs only: the first one and
// one after a pause (a block every few milliseconds) do not look at all. One whose condition does
// not hold within the limit soon stops looking, so that a loop slower than the limit costs the
// reader little.
TEST(LingerTest, PollsWhileItsWaitsEndAndSoonStopsWhenTheyDoNot) {
  Linger linger;
  int looks = 0;
  auto look = [&] { return ++looks > 0; };
  linger.until(look);
  EXPECT_EQ(looks, 0);
  for (int i = 0; i < 100; ++i) linger.until(look);
  EXPECT_EQ(looks, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  linger.until(look);
  EXPECT_EQ(looks, 100);

  int polled = 0;
  for (int i = 0; i < 300; ++i) {
    bool looked = false;
    linger.until([&] { return !(looked = true); });
    polled += looked;
  }
  EXPECT_LT(polled, 40);
}
}  // namespace

}  // namespace orvane
