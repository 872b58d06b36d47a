// The channel's behaviour on any monitor; each platform's test file instantiates it with the
// monitors it has.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/channel.hpp"

namespace orvane {

template <class Monitor>
class ChannelTest : public ::testing::Test {
 protected:
  using IntChannel = Channel<int, Monitor>;
};

TYPED_TEST_SUITE_P(ChannelTest);

TYPED_TEST_P(ChannelTest, HoldsOneMessageAndBlocksTheSecondSender) {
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

TYPED_TEST_P(ChannelTest, TimesOutWhileNothingArrives) {
  typename TestFixture::IntChannel channel;
  EXPECT_TRUE(std::holds_alternative<Timeout>(channel.receive(std::chrono::milliseconds(5))));
  ASSERT_TRUE(channel.send(7));
  auto received = channel.receive(std::chrono::milliseconds(5));
  ASSERT_EQ(received.index(), 0u);
  EXPECT_EQ(std::get<0>(received), 7);
}

TYPED_TEST_P(ChannelTest, DroppingTheReceiverReleasesABlockedSender) {
  typename TestFixture::IntChannel channel;
  ASSERT_TRUE(channel.send(1));
  std::thread sender([&] { EXPECT_FALSE(channel.send(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  channel.drop_receiver();
  sender.join();
  EXPECT_FALSE(channel.send(3));
}

REGISTER_TYPED_TEST_SUITE_P(ChannelTest, HoldsOneMessageAndBlocksTheSecondSender,
                            TimesOutWhileNothingArrives, DroppingTheReceiverReleasesABlockedSender);

}  // namespace orvane
