// The channel's behaviour on any monitor; each platform's test file instantiates it with the
// monitors it has.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "core/channel.hpp"

namespace orvane {

// Spins for about `micros` microseconds: finer than a sleep, and keeps the thread on its CPU.
inline void busy_for(int micros) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  while (std::chrono::steady_clock::now() < until) {
  }
}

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

// What the worker's reader waits for after a hand-over: the count of finished marks moves on from
// its value before a send only once the receiver has finished with that message (its next
// receive call, or its own mark), not when it takes it.
TYPED_TEST_P(ChannelTest, FinishedMarksMoveOnOnceTheReceiverIsDoneWithTheMessage) {
  typename TestFixture::IntChannel channel;
  std::atomic<int> handled{0};
  std::thread receiver([&] {
    for (;;) {
      auto received = channel.receive(std::nullopt);
      if (received.index() != 0) return;
      busy_for(50);
      handled = std::get<0>(received);
      if (handled % 2 == 0) channel.mark_finished();  // and receive marks it once more
    }
  });
  // False when it has not moved on from `begun` within ten seconds.
  auto moves_on = [&](std::uint64_t begun) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (channel.finished_marks() == begun) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  };
  EXPECT_TRUE(moves_on(0));  // the receiver waits for the first message
  for (int i = 1; i <= 50; ++i) {
    const std::uint64_t begun = channel.finished_marks();
    ASSERT_TRUE(channel.send(i));
    EXPECT_TRUE(moves_on(begun));
    EXPECT_EQ(handled.load(), i);
    // The receive call after an early mark: wait for it, so that the next send finds the
    // receiver waiting.
    if (i % 2 == 0) {
      EXPECT_TRUE(moves_on(begun + 1));
    }
  }
  channel.drop_sender();
  receiver.join();
}

// A message the receiver gives back reaches the sender at the first send after the receiver's
// next receive; one the sender never collects is freed by the receiver when it gives back the
// next, or when it goes.
TYPED_TEST_P(ChannelTest, GivenBackMessagesReachTheSenderOrAreFreedByTheReceiver) {
  using Message = std::shared_ptr<int>;
  Channel<Message, TypeParam> channel;
  std::optional<Message> returned;
  auto take = [&] {
    auto received = channel.receive(std::nullopt);
    EXPECT_EQ(received.index(), 0u);
    return received.index() == 0 ? std::get<0>(std::move(received)) : Message();
  };

  ASSERT_TRUE(channel.send(std::make_shared<int>(1), &returned));
  Message one = take();
  std::weak_ptr<int> one_alive = one;
  channel.give_back(one);
  ASSERT_TRUE(channel.send(std::make_shared<int>(2), &returned));
  EXPECT_FALSE(returned) << "kept by the receiver until its next receive";
  Message two = take();
  ASSERT_TRUE(channel.send(std::make_shared<int>(3), &returned));
  ASSERT_TRUE(returned && *returned);
  EXPECT_EQ(**returned, 1);
  returned.reset();
  EXPECT_TRUE(one_alive.expired());

  // Given back, never collected: a send without `returned` leaves it where it is.
  std::weak_ptr<int> two_alive = two;
  channel.give_back(two);
  two.reset();
  Message three = take();
  ASSERT_TRUE(channel.send(std::make_shared<int>(4)));
  EXPECT_FALSE(two_alive.expired());
  std::weak_ptr<int> three_alive = three;
  channel.give_back(three);
  three.reset();
  Message four = take();
  EXPECT_TRUE(two_alive.expired()) << "replaced by the next one given back";
  channel.drop_receiver();
  EXPECT_TRUE(three_alive.expired()) << "freed with the receiving end";
}

REGISTER_TYPED_TEST_SUITE_P(ChannelTest, HoldsOneMessageAndBlocksTheSecondSender,
                            TimesOutWhileNothingArrives, DroppingTheReceiverReleasesABlockedSender,
                            FinishedMarksMoveOnOnceTheReceiverIsDoneWithTheMessage,
                            GivenBackMessagesReachTheSenderOrAreFreedByTheReceiver);

// Hands over many messages while both sides keep changing their pace, so that each side's waits
// end in every way: the slot already as wanted, a change found while polling, found just as the
// poll gives up, found on waking. A lost wake-up hangs a side that waits without a time limit
// (the sender; the receiver's limit then runs out), a lost or doubled message shows as a wrong
// number. A suite of its own: under Wine the std monitor waits through the Wine server, some
// milliseconds a hand-over, so only the worker's own locks run it there.
template <class Monitor>
class ChannelPaceTest : public ChannelTest<Monitor> {};

TYPED_TEST_SUITE_P(ChannelPaceTest);

TYPED_TEST_P(ChannelPaceTest, HandsOverEveryMessageInOrderWhateverThePace) {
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

REGISTER_TYPED_TEST_SUITE_P(ChannelPaceTest, HandsOverEveryMessageInOrderWhateverThePace);

}  // namespace orvane
