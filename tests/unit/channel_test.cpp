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
TYPED_TEST(ChannelTest, HandsOverEveryMessageInOrderWhateverThePace) {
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
#endif

}  // namespace
}  // namespace orvane
