#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifdef _WIN32
#include "win32/monitor.hpp"
#endif

namespace orvane {
namespace {

template <class Monitor>
class ChannelTest : public ::testing::Test {
 protected:
  using IntChannel = Channel<int, Monitor>;
};

#ifdef _WIN32
using Monitors = ::testing::Types<StdMonitor, SrwMonitor, SpinningSrwMonitor>;
#else
using Monitors = ::testing::Types<StdMonitor>;
#endif
TYPED_TEST_SUITE(ChannelTest, Monitors);

TYPED_TEST(ChannelTest, HoldsOneMessageAndBlocksTheSecondSender) {
  typename TestFixture::IntChannel channel;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(channel.send(i));
      sent = i;
    }
    channel.drop_sender();
  });
  // The first message fits; the second waits until the first has been taken.
  while (sent.load() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sent.load(), 1);
  for (int expected = 1; expected <= 3; ++expected) {
    auto received = channel.receive(std::nullopt);
    ASSERT_EQ(received.index(), 0u);
    EXPECT_EQ(std::get<0>(received), expected);
  }
  sender.join();
  EXPECT_TRUE(std::holds_alternative<Disconnected>(channel.receive(std::nullopt)));
}

TYPED_TEST(ChannelTest, TimesOutWhileNothingArrives) {
  typename TestFixture::IntChannel channel;
  EXPECT_TRUE(std::holds_alternative<Timeout>(channel.receive(std::chrono::milliseconds(5))));
  ASSERT_TRUE(channel.send(7));
  auto received = channel.receive(std::chrono::milliseconds(5));
  ASSERT_EQ(received.index(), 0u);
  EXPECT_EQ(std::get<0>(received), 7);
}

TYPED_TEST(ChannelTest, DroppingTheReceiverReleasesABlockedSender) {
  typename TestFixture::IntChannel channel;
  ASSERT_TRUE(channel.send(1));
  std::thread sender([&] { EXPECT_FALSE(channel.send(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  channel.drop_receiver();
  sender.join();
  EXPECT_FALSE(channel.send(3));
}

// Spins for about `micros` microseconds: finer than a sleep, and keeps the thread on its CPU.
void busy_for(int micros) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Hands over many messages while both sides keep changing their pace, so that each side's waits
// end in every way: the slot already as wanted, a change found while polling, found just as the
// poll gives up, found on waking. A lost wake-up hangs a side that waits without a time limit
// (the sender; the receiver's limit then runs out), a lost or doubled message shows as a wrong
// number.
template <class Monitor>
class ChannelPaceTest : public ChannelTest<Monitor> {};
// Under Wine the std monitor waits through the Wine server, some milliseconds a hand-over here;
// it is not the worker's, and its logic is the same natively.
#ifdef _WIN32
using PacedMonitors = ::testing::Types<SrwMonitor, SpinningSrwMonitor>;
#else
using PacedMonitors = ::testing::Types<StdMonitor>;
#endif
TYPED_TEST_SUITE(ChannelPaceTest, PacedMonitors);

TYPED_TEST(ChannelPaceTest, HandsOverEveryMessageInOrderWhateverThePace) {
  typename TestFixture::IntChannel channel;
  constexpr int COUNT = 20000;
  // Pauses from none to beyond the longest poll, in an order without a short period.
  auto pause = [](int i) { return (i * 7919) % 151; };
  std::thread sender([&] {
    for (int i = 0; i < COUNT; ++i) {
      busy_for(i % 2 == 0 ? pause(i) : 0);
      ASSERT_TRUE(channel.send(i));
    }
    channel.drop_sender();
  });
  for (int expected = 0; expected < COUNT; ++expected) {
    auto received = channel.receive(std::chrono::seconds(10));
    ASSERT_EQ(received.index(), 0u) << "at message " << expected;
    ASSERT_EQ(std::get<0>(received), expected);
    busy_for(expected % 2 == 1 ? pause(expected) : 0);
  }
  sender.join();
  EXPECT_TRUE(std::holds_alternative<Disconnected>(channel.receive(std::chrono::seconds(10))));
}

#ifdef _WIN32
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
}
#endif

}  // namespace
}  // namespace orvane
