// The crash handler writes its reply without the JSON writer, so it must come out byte for byte
// as the worker's own error replies do: same header, same member order, same numbers.
#include "worker/crash_report.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

#include "core/framing.hpp"
#include "core/messages.hpp"
#include "session/session.hpp"

namespace orvane {
namespace {

class Collected final : public ByteSink {
 public:
  std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
    return {};
  }
  std::string bytes;
};

// What `send` writes for the same error reply.
std::string written_by_the_loop(std::uint64_t id, const std::string& error, bool session_held) {
  Collected sink;
  BufferedWriter writer(sink);
  const json::Object diagnostics = Session::diagnostics().encode();
  EXPECT_TRUE(send(writer, error_reply(id, error, session_held ? &diagnostics : nullptr), {}));
  return sink.bytes;
}

TEST(CrashReport, ReplyMatchesTheLoopsOwnErrorReply) {
  const std::string diagnostics = json::to_string(json::Value(Session::diagnostics().encode()));
  struct Case {
    std::uint64_t id;
    std::uint32_t code;
    const char* where;
    bool session_held;
  };
  const Case cases[] = {
      {0, 0xC0000005u, "effOpen", false},
      {7, 0xC00000FDu, "processReplacing", true},
      {std::numeric_limits<std::uint64_t>::max(), 0x20474343u, "the entry point", true},
      {1, 0x0000000Au, "effClose", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::array<char, CRASH_TEXT_BYTES> error_buffer;
    const std::string error(error_buffer.data(), format_crash_error(error_buffer, c.code, c.where));
    std::array<char, CRASH_TEXT_BYTES> frame;
    const std::size_t size =
        format_crash_reply(frame, error, c.id, c.session_held ? diagnostics : std::string());
    EXPECT_EQ(std::string(frame.data(), size), written_by_the_loop(c.id, error, c.session_held));
  }
}

TEST(CrashReport, TextsAndTheirLimits) {
  std::array<char, CRASH_TEXT_BYTES> buffer;
  EXPECT_EQ(std::string(buffer.data(), format_crash_error(buffer, 0xC000001Du, "effSetChunk")),
            "VST2 plug-in crashed with exception 0xC000001D in effSetChunk");
  EXPECT_EQ(std::string(buffer.data(), format_stop_line(buffer, "text")),
            "Orvane VST2 worker: text\n");
  // A reply that does not fit is not written at all, rather than cut.
  std::array<char, 40> small;
  EXPECT_EQ(format_crash_reply(small, std::string(64, 'x'), 1, ""), 0u);
}

TEST(CrashReport, RequestInFlightMarksOnlyItsOwnSpan) {
  EXPECT_FALSE(RequestInFlight::current().active);
  {
    const RequestInFlight in_flight(42, true);
    const RequestInFlight::State state = RequestInFlight::current();
    EXPECT_TRUE(state.active);
    EXPECT_EQ(state.id, 42u);
    EXPECT_TRUE(state.session_held);
  }
  EXPECT_FALSE(RequestInFlight::current().active);
}

}  // namespace
}  // namespace orvane
