// The reply hand-off between the request loop and the reader, over an anonymous pipe: the writer
// hands a copy over and goes on, the helper writes it, and the writer's next step collects the
// outcome, so that replies keep their order and a failed write is still reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "win32/handles.hpp"
#include "win32/protocol_output.hpp"

namespace orvane {
namespace {

struct Pipe {
  KernelHandle read_end, write_end;
  Pipe() {
    HANDLE r = nullptr, w = nullptr;
    EXPECT_TRUE(CreatePipe(&r, &w, nullptr, 1 << 16));
    read_end = KernelHandle(r);
    write_end = KernelHandle(w);
  }
  DWORD available() const {
    DWORD bytes = 0;
    EXPECT_TRUE(PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &bytes, nullptr));
    return bytes;
  }
  std::vector<std::uint8_t> read(std::size_t size) const {
    std::vector<std::uint8_t> bytes(size);
    std::size_t done = 0;
    while (done < size) {
      DWORD count = 0;
      if (!ReadFile(read_end.get(), bytes.data() + done, static_cast<DWORD>(size - done), &count,
                    nullptr)) {
        break;
      }
      done += count;
    }
    bytes.resize(done);
    return bytes;
  }
};

// The reader's side: offers, waits for a write, holds it until released, then writes it.
class Helper {
 public:
  Helper(WriteHandOff& hand_off, HANDLE handle, int writes, bool ahead = true) {
    thread_ = std::thread([&hand_off, handle, writes, ahead, this] {
      for (int i = 0; i < writes; ++i) {
        while (!hand_off.offer(ahead)) std::this_thread::yield();
        while (!hand_off.requested()) std::this_thread::yield();
        while (released_.load() <= i) std::this_thread::yield();
        hand_off.close_offer(handle);
      }
    });
  }
  ~Helper() { thread_.join(); }
  void release() { released_.fetch_add(1); }

 private:
  std::atomic<int> released_{0};
  std::thread thread_;
};

// Hands `bytes` over as soon as the helper offers; the outcome the writer gets back.
std::expected<void, std::string> hand_over(WriteHandOff& hand_off,
                                           std::vector<std::uint8_t>& bytes) {
  for (;;) {
    if (auto handed = hand_off.hand_over(bytes.data(), bytes.size())) return *handed;
    std::this_thread::yield();
  }
}

TEST(WriteHandOff, TheWriterGoesOnBeforeTheWriteAndRepliesKeepTheirOrder) {
  Pipe pipe;
  WriteHandOff hand_off;
  std::vector<std::uint8_t> reply(WriteHandOff::LIMIT);
  EXPECT_FALSE(hand_off.hand_over(reply.data(), reply.size()));  // no offer open
  std::vector<std::uint8_t> expected;
  {
    Helper helper(hand_off, pipe.write_end.get(), 3);
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(hand_off.settle());
      const std::size_t size = round == 0 ? reply.size() : 100 + round;
      reply.assign(size, static_cast<std::uint8_t>('a' + round));
      ASSERT_TRUE(hand_over(hand_off, reply));
      // The writer is back while the helper holds the write, and may reuse its bytes at once.
      EXPECT_EQ(pipe.available(), 0u);
      EXPECT_FALSE(hand_off.wait_written(10));
      expected.insert(expected.end(), reply.begin(), reply.end());
      reply.assign(reply.size(), 'x');
      helper.release();
      EXPECT_TRUE(hand_off.wait_written(60'000));
      EXPECT_EQ(pipe.read(size), std::vector<std::uint8_t>(expected.end() - size, expected.end()));
    }
  }
  EXPECT_TRUE(hand_off.settle());
  EXPECT_TRUE(hand_off.settle());  // nothing left to collect
}

// Ahead, the failure comes with the writer's next step, once; otherwise with the hand-over.
TEST(WriteHandOff, AFailedWriteIsReportedOnce) {
  Pipe pipe;
  pipe.read_end.reset();  // the controller is gone
  WriteHandOff hand_off;
  std::vector<std::uint8_t> reply(64, 'r');
  {
    Helper helper(hand_off, pipe.write_end.get(), 1);
    ASSERT_TRUE(hand_over(hand_off, reply));
    helper.release();
  }
  auto settled = hand_off.settle();
  ASSERT_FALSE(settled);
  EXPECT_FALSE(settled.error().empty());
  EXPECT_TRUE(hand_off.settle());

  Helper helper(hand_off, pipe.write_end.get(), 1, false);
  helper.release();
  auto waited = hand_over(hand_off, reply);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), settled.error());
  EXPECT_TRUE(hand_off.settle());
}

// Not ahead, the writer waits for the write and has its bytes in the pipe on return.
TEST(WriteHandOff, WithoutAheadTheWriterWaitsForTheWrite) {
  Pipe pipe;
  WriteHandOff hand_off;
  std::vector<std::uint8_t> reply(300, 'w');
  Helper helper(hand_off, pipe.write_end.get(), 1, false);
  helper.release();
  ASSERT_TRUE(hand_over(hand_off, reply));
  EXPECT_EQ(pipe.available(), reply.size());
  EXPECT_EQ(pipe.read(reply.size()), reply);
}

}  // namespace
}  // namespace orvane
