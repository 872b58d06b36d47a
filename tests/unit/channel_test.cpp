#include "main/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

using IntChannel = Channel<int>;

TEST(Channel, HoldsOneMessageAndBlocksTheSecondSender) {
  IntChannel channel;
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
  EXPECT_TRUE(std::holds_alternative<IntChannel::Disconnected>(channel.receive(std::nullopt)));
}

TEST(Channel, TimesOutWhileNothingArrives) {
  IntChannel channel;
  EXPECT_TRUE(
      std::holds_alternative<IntChannel::Timeout>(channel.receive(std::chrono::milliseconds(5))));
  ASSERT_TRUE(channel.send(7));
  auto received = channel.receive(std::chrono::milliseconds(5));
  ASSERT_EQ(received.index(), 0u);
  EXPECT_EQ(std::get<0>(received), 7);
}

TEST(Channel, DroppingTheReceiverReleasesABlockedSender) {
  IntChannel channel;
  ASSERT_TRUE(channel.send(1));
  std::thread sender([&] { EXPECT_FALSE(channel.send(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  channel.drop_receiver();
  sender.join();
  EXPECT_FALSE(channel.send(3));
}

}  // namespace
}  // namespace orvane
