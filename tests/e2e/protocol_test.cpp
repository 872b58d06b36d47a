// The worker's protocol answers that need no plug-in: framing errors, envelope checks, stop
// rules and exit codes.
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace orvane::e2e {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> header(std::uint32_t control, std::uint32_t payload) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(control >> (8 * i));
    out[4 + i] = static_cast<std::uint8_t>(payload >> (8 * i));
  }
  return out;
}

std::vector<std::uint8_t> raw_frame(std::string_view control, std::size_t payload = 0) {
  auto out =
      header(static_cast<std::uint32_t>(control.size()), static_cast<std::uint32_t>(payload));
  out.insert(out.end(), control.begin(), control.end());
  out.resize(out.size() + payload, 0);
  return out;
}

// One error reply, the same text on standard error, exit code 1, and nothing after it.
void expect_single_error(client::Worker& worker, const std::string& reply_text,
                         const std::string& error) {
  auto reply = worker.receive();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(text_of(*reply), reply_text);
  EXPECT_TRUE(reply->payload.empty());
  worker.close_input();
  auto next = worker.receive();
  EXPECT_FALSE(next);
  if (!next) {
    EXPECT_EQ(next.error(), "end of replies");
  }
  auto code = worker.wait();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(worker.error_output(), "Orvane VST2 worker: " + error + "\n");
}

TEST(Protocol, EndOfInputBeforeAnyFrameExitsCleanly) {
  auto worker = start_worker();
  worker.close_input();
  auto reply = worker.receive();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "end of replies");
  EXPECT_EQ(worker.wait().value_or(-1), 0);
  EXPECT_EQ(worker.error_output(), "");
}

TEST(Protocol, EnvelopeErrorsWithoutAPlugin) {
  struct Case {
    std::string control;
    std::size_t payload;
    std::string error;
    std::string id;  // as written in the reply
  };
  const Case cases[] = {
      {R"({"id":7,"version":1,"op":"close"})", 0, "Worker must be opened first", "7"},
      {R"({"id":-1,"version":1,"op":"close"})", 0, "Invalid VST2 worker request ID", "null"},
      {R"({"id":7.0,"version":1,"op":"close"})", 0, "Invalid VST2 worker request ID", "null"},
      {R"({"version":1,"op":"close"})", 0, "Invalid VST2 worker request ID", "null"},
      {R"({"id":7,"version":2,"op":"close"})", 0, "Invalid VST2 worker protocol version", "7"},
      {R"({"id":7,"version":"1","op":"close"})", 0, "Invalid VST2 worker protocol version", "7"},
      {R"({"id":7,"version":1,"op":5})", 0, "Missing VST2 worker operation", "7"},
      {R"({"id":7,"version":1,"op":"parameters"})", 4,
       "Only process requests accept audio payloads", "7"},
      {R"({"id":7,"version":1,"op":"diagnostics"})", 0, "Worker must be opened first", "7"},
      {R"({"id":7,"version":1,"op":"process"})", 4, "Worker must be opened first", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    auto worker = start_worker();
    ASSERT_TRUE(worker.send_raw(raw_frame(c.control, c.payload)));
    // A request sent after the failing one must get no reply.
    ASSERT_TRUE(worker.send_raw(raw_frame(R"({"id":8,"version":1,"op":"close"})")));
    expect_single_error(
        worker, R"({"error":")" + c.error + R"(","id":)" + c.id + R"(,"ok":false,"version":1})",
        c.error);
  }
}

TEST(Protocol, FramingErrorsAnswerWithANullId) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<std::uint8_t> truncated_control = header(20, 0);
  truncated_control.push_back('{');
  std::vector<std::uint8_t> truncated_payload = raw_frame(R"({"id":1})");
  truncated_payload[4] = 16;
  truncated_payload.resize(truncated_payload.size() + 5);
  const Case cases[] = {
      {bytes_of("\x05\x00\x00"), "failed to fill whole buffer"},
      {truncated_control, "failed to fill whole buffer"},
      {truncated_payload, "failed to fill whole buffer"},
      {header(0, 0), "Invalid VST2 worker message size"},
      {header(8'388'609, 0), "Invalid VST2 worker message size"},
      {header(2, 1'048'577), "Invalid VST2 worker message size"},
      {raw_frame("[]"), "VST2 worker control must be an object"},
      {raw_frame("{\"id\":1,\n\"op\" \"close\"}"), "expected `:` at line 2 column 6"},
      {raw_frame(R"({"id":1} {)"), "trailing characters at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto worker = start_worker();
    ASSERT_TRUE(worker.send_raw(c.bytes));
    worker.close_input();
    expect_single_error(
        worker, R"({"error":")" + c.error + R"(","id":null,"ok":false,"version":1})", c.error);
  }
}

TEST(Protocol, AnnouncedControlThatNeverArrivesCostsOnlyItsBuffer) {
  auto worker = start_worker();
  ASSERT_TRUE(worker.send_raw(header(8'388'608, 1'048'576)));
  ASSERT_TRUE(worker.send_raw(bytes_of("{\"id\":")));
  worker.close_input();
  expect_single_error(worker,
                      R"({"error":"failed to fill whole buffer","id":null,"ok":false,"version":1})",
                      "failed to fill whole buffer");
}

TEST(Protocol, ReaderRunsAheadOnlyOneFrame) {
  // Many frames written at once are all consumed in order; the first error stops the worker.
  auto worker = start_worker();
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 50; ++i) {
    auto frame = raw_frame(R"({"id":5,"version":1,"op":"close"})");
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(worker.send_raw(bytes));
  expect_single_error(worker,
                      R"({"error":"Worker must be opened first","id":5,"ok":false,"version":1})",
                      "Worker must be opened first");
}

}  // namespace
}  // namespace orvane::e2e
