#include "core/framing.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace orvane {
namespace {

// Serves bytes in reads of at most `step` bytes, then reports the end of the data, or fails
// once `fail_at` bytes have been read.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes, std::size_t step = 1 << 20,
                        std::size_t fail_at = SIZE_MAX)
      : bytes_(std::move(bytes)), step_(step), fail_at_(fail_at) {}
  std::expected<std::size_t, std::string> read_some(std::uint8_t* data, std::size_t size) override {
    if (offset_ >= fail_at_) return std::unexpected(std::string("Broken pipe. (os error 109)"));
    std::size_t count = std::min({size, step_, bytes_.size() - offset_, fail_at_ - offset_});
    if (count == 0) return 0;
    std::memcpy(data, bytes_.data() + offset_, count);
    offset_ += count;
    return count;
  }
  std::size_t consumed() const { return offset_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t step_;
  std::size_t fail_at_;
  std::size_t offset_ = 0;
};

class MemorySink final : public ByteSink {
 public:
  std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size) override {
    ++writes;
    if (fail) return std::unexpected(std::string("Broken pipe. (os error 109)"));
    bytes.insert(bytes.end(), data, data + size);
    return {};
  }
  std::vector<std::uint8_t> bytes;
  int writes = 0;
  bool fail = false;
};

std::vector<std::uint8_t> header(std::uint32_t control, std::uint32_t payload) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(control >> (8 * i));
    out[4 + i] = static_cast<std::uint8_t>(payload >> (8 * i));
  }
  return out;
}

std::vector<std::uint8_t> frame(std::string_view control, std::vector<std::uint8_t> payload = {}) {
  auto out = header(static_cast<std::uint32_t>(control.size()),
                    static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), control.begin(), control.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

ReaderMessage receive_from(std::vector<std::uint8_t> bytes, std::size_t step = 1 << 20) {
  MemorySource source(std::move(bytes), step);
  BufferedReader reader(source);
  return receive(reader);
}

std::string error_of(const ReaderMessage& message) {
  auto* text = std::get_if<std::string>(&message);
  return text ? *text : std::string("<no error>");
}

TEST(Receive, DecodesRequestsWhateverTheReadSizes) {
  std::vector<std::uint8_t> payload{0x0d, 0x0a, 0x00, 0xff, 0x1a};
  auto bytes = frame(R"({"op":"process","id":9})", payload);
  for (std::size_t step : {1u, 3u, 7u, 8u, 100u}) {
    auto message = receive_from(bytes, step);
    auto* request = std::get_if<Request>(&message);
    ASSERT_NE(request, nullptr) << "step " << step << ": " << error_of(message);
    EXPECT_EQ(request->payload, payload);
    EXPECT_EQ(*json::find(request->control, "op")->if_string(), "process");
  }
}

// The payload goes into a spare buffer that has room for it, whatever that held, and into a new
// one otherwise.
TEST(Receive, APayloadFillsASpareBufferWithRoom) {
  const std::vector<std::uint8_t> payload{1, 2, 3, 4, 5};
  const auto bytes = frame(R"({"op":"process","id":9})", payload);
  struct Case {
    std::size_t capacity;
    std::size_t size;  // of what the spare held
    bool reused;
  };
  for (const Case c : {Case{64, 64, true}, Case{64, 2, true}, Case{5, 0, true}, Case{4, 4, false},
                       Case{0, 0, false}}) {
    std::vector<std::uint8_t> spare;
    spare.reserve(c.capacity);
    spare.assign(c.size, 0xEE);
    const std::uint8_t* buffer = spare.data();
    MemorySource source(bytes);
    BufferedReader reader(source);
    auto message = receive(reader, std::move(spare));
    auto* request = std::get_if<Request>(&message);
    ASSERT_NE(request, nullptr) << error_of(message);
    EXPECT_EQ(request->payload, payload) << "capacity " << c.capacity << ", size " << c.size;
    if (c.capacity > 0) {
      EXPECT_EQ(request->payload.data() == buffer, c.reused);
    }
  }
}

// A request's payload buffer is kept for the next one up to the reuse limit; nothing else is.
TEST(Receive, OnlyASmallRequestsPayloadBufferIsKept) {
  struct Case {
    std::size_t capacity;
    bool kept;
  };
  for (const Case c : {Case{0, true}, Case{512, true}, Case{REUSED_PAYLOAD_BYTES, true},
                       Case{REUSED_PAYLOAD_BYTES + 1, false}}) {
    Request request;
    request.payload.reserve(c.capacity);
    const std::uint8_t* buffer = request.payload.data();
    ReaderMessage done(std::move(request));
    const std::vector<std::uint8_t> kept = reusable_payload(done);
    EXPECT_EQ(kept.capacity() == c.capacity && kept.data() == buffer, c.kept) << c.capacity;
    if (!c.kept) {
      EXPECT_EQ(kept.capacity(), 0u);
    }
  }
  ReaderMessage end = EndOfInput{};
  EXPECT_EQ(reusable_payload(end).capacity(), 0u);
  ReaderMessage error = std::string("failed to fill whole buffer");
  EXPECT_EQ(reusable_payload(error).capacity(), 0u);
}

// A control text that fits the read buffer is parsed there (gathered at its front when it
// arrives in pieces), a longer one from a copy: the outcome, error texts included, is the same
// whatever the reads.
TEST(Receive, SameOutcomeWhetherTheControlArrivedWholeOrInPieces) {
  const std::string controls[] = {R"({"op":"process","id":9})", R"({"id":1,"op":)", R"([1,2])",
                                  R"({"a":"\ud800"})", std::string(9000, ' ') + "{}"};
  for (const std::string& control : controls) {
    const ReaderMessage whole = receive_from(frame(control, {7}));
    for (std::size_t step : {1u, 5u, 4096u}) {
      const ReaderMessage pieces = receive_from(frame(control, {7}), step);
      EXPECT_EQ(error_of(pieces), error_of(whole)) << control.substr(0, 40) << " step " << step;
      EXPECT_EQ(std::holds_alternative<Request>(pieces), std::holds_alternative<Request>(whole));
    }
  }
}

// Frames one after another, their texts across the edges of the 8192-byte buffer at every
// offset the read sizes make.
TEST(Receive, ControlTextsAcrossTheBufferEdge) {
  std::vector<std::uint8_t> stream;
  constexpr std::uint64_t FRAMES = 40;
  for (std::uint64_t id = 0; id < FRAMES; ++id) {
    const std::string pad(1000 + 97 * id, 'x');
    auto bytes = frame(R"({"id":)" + std::to_string(id) + R"(,"pad":")" + pad + R"("})",
                       std::vector<std::uint8_t>(id % 5, static_cast<std::uint8_t>(id)));
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  for (std::size_t step : {8192u, 3000u, 777u}) {
    MemorySource source(stream, step);
    BufferedReader reader(source);
    for (std::uint64_t id = 0; id < FRAMES; ++id) {
      auto message = receive(reader);
      auto* request = std::get_if<Request>(&message);
      ASSERT_NE(request, nullptr) << "step " << step << " frame " << id << ": "
                                  << error_of(message);
      EXPECT_EQ(*json::find(request->control, "id")->if_unsigned(), id);
      EXPECT_EQ(json::find(request->control, "pad")->if_string()->size(), 1000 + 97 * id);
      EXPECT_EQ(request->payload,
                std::vector<std::uint8_t>(id % 5, static_cast<std::uint8_t>(id)));
    }
    EXPECT_TRUE(std::holds_alternative<EndOfInput>(receive(reader)));
  }
}

// Texts of the read buffer's size and one byte either side, after a frame that leaves the
// buffer part read at many offsets: the longest text parsed in the buffer fills it to its last
// byte, the next longer one is copied, and the frames after either still decode; a read that
// fails inside the text fails the frame with its own error.
TEST(Receive, ControlsOfTheBufferSizeWhateverIsBufferedBeforeThem) {
  auto padded = [](std::uint64_t id, std::size_t size) {
    std::string text = R"({"id":)" + std::to_string(id) + R"(,"pad":")";
    text += std::string(size - text.size() - 2, 'x') + R"("})";
    return text;
  };
  for (std::size_t size : {STREAM_BUFFER_BYTES - 1, STREAM_BUFFER_BYTES, STREAM_BUFFER_BYTES + 1}) {
    for (std::size_t before : {1u, 100u, 4096u, 8183u}) {
      std::vector<std::uint8_t> stream = frame(padded(1, 20 + before), {1, 2});
      const std::size_t text_at = stream.size() + 8;
      for (auto part : {frame(padded(2, size), {3, 4, 5}), frame(R"({"id":3})", {6})}) {
        stream.insert(stream.end(), part.begin(), part.end());
      }
      for (std::size_t step : {std::size_t{1} << 20, STREAM_BUFFER_BYTES, std::size_t{4097}}) {
        SCOPED_TRACE("size " + std::to_string(size) + " after " + std::to_string(before) +
                     " step " + std::to_string(step));
        MemorySource source(stream, step);
        BufferedReader reader(source);
        const std::vector<std::vector<std::uint8_t>> payloads{{1, 2}, {3, 4, 5}, {6}};
        for (std::uint64_t id = 1; id <= 3; ++id) {
          auto message = receive(reader);
          auto* request = std::get_if<Request>(&message);
          ASSERT_NE(request, nullptr) << error_of(message);
          EXPECT_EQ(*json::find(request->control, "id")->if_unsigned(), id);
          EXPECT_EQ(request->payload, payloads[id - 1]);
        }
        EXPECT_TRUE(std::holds_alternative<EndOfInput>(receive(reader)));

        MemorySource failing(stream, step, text_at + size / 2);
        BufferedReader failing_reader(failing);
        EXPECT_TRUE(std::holds_alternative<Request>(receive(failing_reader)));
        EXPECT_EQ(error_of(receive(failing_reader)), "Broken pipe. (os error 109)");
      }
    }
  }
}

TEST(Receive, EndOfInputOnlyAtAFrameBoundary) {
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(receive_from({})));
  auto whole = frame(R"({"id":1})", {1, 2, 3, 4});
  // Every truncation point inside the frame is a short read, not the end of input.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    std::vector<std::uint8_t> part(whole.begin(), whole.begin() + cut);
    EXPECT_EQ(error_of(receive_from(part, 2)), "failed to fill whole buffer") << "cut " << cut;
  }
}

TEST(Receive, ChecksBothLengthsBeforeReadingFurther) {
  struct Case {
    std::uint32_t control, payload;
    bool accepted;
  };
  const Case cases[] = {
      {0, 0, false},
      {MAX_CONTROL_BYTES + 1, 0, false},
      {2, MAX_PAYLOAD_BYTES + 1, false},
      {0xFFFFFFFF, 0xFFFFFFFF, false},
      {2, MAX_PAYLOAD_BYTES, true},
  };
  for (const Case& c : cases) {
    auto bytes = header(c.control, c.payload);
    if (c.accepted) {
      bytes.push_back('{');
      bytes.push_back('}');
      bytes.resize(bytes.size() + c.payload, 0x7f);
    }
    MemorySource source(bytes);
    BufferedReader reader(source);
    auto message = receive(reader);
    if (c.accepted) {
      ASSERT_TRUE(std::holds_alternative<Request>(message)) << error_of(message);
      EXPECT_EQ(std::get<Request>(message).payload.size(), c.payload);
    } else {
      EXPECT_EQ(error_of(message), "Invalid VST2 worker message size");
      EXPECT_EQ(source.consumed(), 8u) << "nothing after the header may be read";
    }
  }
}

TEST(Receive, AcceptsAControlOfExactlyTheLimit) {
  std::string control = R"({"a":")" + std::string(MAX_CONTROL_BYTES - 8, 'x') + R"("})";
  ASSERT_EQ(control.size(), MAX_CONTROL_BYTES);
  auto message = receive_from(frame(control));
  ASSERT_TRUE(std::holds_alternative<Request>(message)) << error_of(message);
}

TEST(Receive, ControlBlockMustBeOneObject) {
  struct Case {
    std::string control;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"[]", "VST2 worker control must be an object"},
      {"42", "VST2 worker control must be an object"},
      {" \r\n\t{\"id\":1}\n ", ""},
      {R"({"id":1} x)", "trailing characters at line 1 column 10"},
      {"{\n\"id\":}", "expected value at line 2 column 6"},
  };
  for (const Case& c : cases) {
    auto message = receive_from(frame(c.control, {9}));
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<Request>(message)) << c.control;
    } else {
      EXPECT_EQ(error_of(message), c.error) << c.control;
    }
  }
}

TEST(Receive, LaterDuplicateKeyWins) {
  auto message = receive_from(frame(R"({"id":1,"id":2})"));
  ASSERT_TRUE(std::holds_alternative<Request>(message));
  EXPECT_EQ(*json::find(std::get<Request>(message).control, "id")->if_unsigned(), 2u);
}

TEST(Receive, NestingLimitCountsTheControlObject) {
  auto nested = [](int levels) {
    std::string text = "{\"a\":";
    for (int i = 1; i < levels; ++i) text += '[';
    text += std::string(levels - 1, ']') + "}";
    return text;
  };
  EXPECT_TRUE(std::holds_alternative<Request>(receive_from(frame(nested(127)))));
  EXPECT_TRUE(error_of(receive_from(frame(nested(128)))).starts_with("recursion limit exceeded"));
}

TEST(Receive, EmptyPayloadReadsNothingAfterTheControl) {
  auto bytes = frame(R"({"id":1})");
  auto next = frame(R"({"id":2})");
  bytes.insert(bytes.end(), next.begin(), next.end());
  MemorySource source(bytes);
  BufferedReader reader(source);
  auto first = receive(reader);
  auto second = receive(reader);
  ASSERT_TRUE(std::holds_alternative<Request>(first));
  EXPECT_TRUE(std::get<Request>(first).payload.empty());
  ASSERT_TRUE(std::holds_alternative<Request>(second));
  EXPECT_EQ(*json::find(std::get<Request>(second).control, "id")->if_unsigned(), 2u);
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(receive(reader)));
}

TEST(Send, WritesHeaderControlAndPayloadInOneFlush) {
  MemorySink sink;
  BufferedWriter writer(sink);
  json::Object reply;
  reply.emplace("version", std::uint64_t{1});
  reply.emplace("id", std::uint64_t{1});
  reply.emplace("ok", true);
  reply.emplace("result", json::Object{});
  ASSERT_TRUE(send(writer, reply, {}));
  std::string expected = R"({"id":1,"ok":true,"result":{},"version":1})";
  EXPECT_EQ(sink.bytes, frame(expected));
  EXPECT_EQ(sink.writes, 1);
}

// A text buffer kept from reply to reply writes each frame as a buffer of its own would.
TEST(Send, AKeptTextBufferWritesWhatAFreshOneWrites) {
  const json::Value controls[] = {json::Object{{"a", std::string(5000, 'x')}},
                                  json::Object{{"b", std::uint64_t{1}}}, json::Object{}};
  MemorySink kept_sink, fresh_sink;
  BufferedWriter kept_writer(kept_sink), fresh_writer(fresh_sink);
  std::string text;
  const std::vector<std::uint8_t> payload{1, 2, 3, 4};
  for (const json::Value& control : controls) {
    ASSERT_TRUE(send(kept_writer, control, payload, text));
    ASSERT_TRUE(send(fresh_writer, control, payload));
    EXPECT_EQ(kept_sink.bytes, fresh_sink.bytes);
  }
  EXPECT_EQ(kept_sink.writes, 3);
}

// A frame that fits a pipe's buffer reaches the sink in one write, so that its reader wakes once
// for it; a larger one goes out in pieces. The bytes are the frame's either way, and a frame
// after a large one is written as before.
TEST(Send, AFrameThatFitsAPipeBufferIsOneWrite) {
  struct Case {
    std::size_t payload;
    bool one_write;
  };
  for (const Case c : {Case{100, true}, Case{8000, true}, Case{8192, true}, Case{60000, true},
                       Case{WHOLE_FRAME_WRITE_BYTES - 8 - 2, true},
                       Case{WHOLE_FRAME_WRITE_BYTES, false}}) {
    SCOPED_TRACE(c.payload);
    MemorySink sink;
    BufferedWriter writer(sink);
    const std::vector<std::uint8_t> payload(c.payload, 0x5a);
    ASSERT_TRUE(send(writer, json::Object{}, payload));
    EXPECT_EQ(sink.bytes, frame("{}", payload));
    if (c.one_write) EXPECT_EQ(sink.writes, 1);
    else EXPECT_GT(sink.writes, 1);
    ASSERT_TRUE(send(writer, json::Object{}, std::vector<std::uint8_t>{1, 2}));
    auto both = frame("{}", payload);
    const auto small = frame("{}", std::vector<std::uint8_t>{1, 2});
    both.insert(both.end(), small.begin(), small.end());
    EXPECT_EQ(sink.bytes, both);
  }
}

TEST(Send, LargePayloadPassesStraightThrough) {
  MemorySink sink;
  BufferedWriter writer(sink);
  std::vector<std::uint8_t> payload(MAX_PAYLOAD_BYTES, 0xab);
  ASSERT_TRUE(send(writer, json::Object{}, payload));
  EXPECT_EQ(sink.bytes, frame("{}", payload));
}

TEST(Send, RepliesOverTheLimitsWriteNothing) {
  MemorySink sink;
  BufferedWriter writer(sink);
  json::Object big{{"a", std::string(MAX_CONTROL_BYTES, 'x')}};
  EXPECT_EQ(send(writer, big, {}).error(), "VST2 worker reply exceeds protocol limits");
  std::vector<std::uint8_t> payload(MAX_PAYLOAD_BYTES + 1);
  EXPECT_EQ(send(writer, json::Object{}, payload).error(),
            "VST2 worker reply exceeds protocol limits");
  EXPECT_TRUE(sink.bytes.empty());
  EXPECT_EQ(sink.writes, 0);
}

TEST(Send, ReportsTheSinkError) {
  MemorySink sink;
  sink.fail = true;
  BufferedWriter writer(sink);
  EXPECT_EQ(send(writer, json::Object{}, {}).error(), "Broken pipe. (os error 109)");
}

}  // namespace
}  // namespace orvane
