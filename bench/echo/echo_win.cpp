// The pipe floor for the round-trip benchmark. Reads request frames through the worker's
// 8192-byte BufferedReader over StandardInput and answers each with a frame written through
// the worker's BufferedWriter over its ProtocolOutput: a control text of a fixed length (the
// length of the worker's reply, given in ORVANE_BENCH_ECHO_REPLY_BYTES) and the request's
// payload. No JSON, no plug-in, nothing else.
//
// Built with ECHO_MONITOR naming a channel lock, a reader thread reads the frames and hands them
// to the main thread over the worker's channel on that lock, as the worker does; the difference
// to the plain echo is the cost of that hand-over.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/framing.hpp"
#include "win32/monitor.hpp"
#include "win32/protocol_output.hpp"
#include "win32/standard_input.hpp"

namespace {

using orvane::BufferedReader;
using orvane::BufferedWriter;

struct Frame {
  std::string control;
  std::vector<std::uint8_t> payload;
};
// Empty at end of input or on a read error.
using Message = std::optional<Frame>;

// The same reads as the worker's receive: one byte that may meet the end, then exact reads
// into buffers of the frame's sizes.
Message read_frame(BufferedReader& reader) {
  orvane::HeaderBytes header;
  auto first = reader.read_some(header.data(), 1);
  if (!first || *first == 0 || !reader.read_exact(header.data() + 1, header.size() - 1)) {
    return std::nullopt;
  }
  const orvane::FrameHeader lengths = orvane::decode_header(header.data());
  Frame frame{std::string(lengths.control_bytes, '\0'),
              std::vector<std::uint8_t>(lengths.payload_bytes)};
  auto* control = reinterpret_cast<std::uint8_t*>(frame.control.data());
  if (!reader.read_exact(control, frame.control.size()) ||
      !reader.read_exact(frame.payload.data(), frame.payload.size())) {
    return std::nullopt;
  }
  return frame;
}

// The same writes as the worker's send.
bool write_reply(BufferedWriter& writer, const std::string& text,
                 const std::vector<std::uint8_t>& payload) {
  return orvane::write_frame(writer, text, payload).has_value();
}

std::string environment(const char* name) {
  char value[64] = {};
  DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// A valid reply object padded to `length` bytes (or the shortest one if that is less).
std::string reply_text(std::size_t length) {
  const std::string head = R"({"id":0,"ok":true,"result":{"pad":")";
  const std::string tail = R"("},"version":1})";
  const std::size_t fixed = head.size() + tail.size();
  return head + std::string(length > fixed ? length - fixed : 0, 'x') + tail;
}

#ifndef ECHO_MONITOR
int serve_direct(BufferedWriter& writer, const std::string& text) {
  orvane::StandardInput input;
  BufferedReader reader(input);
  while (Message frame = read_frame(reader)) {
    if (!write_reply(writer, text, frame->payload)) return 1;
  }
  return 0;
}
#else
using FrameChannel = orvane::Channel<Message, ECHO_MONITOR>;

DWORD WINAPI read_frames(void* context) noexcept {
  auto& channel = *static_cast<FrameChannel*>(context);
  orvane::StandardInput input;
  BufferedReader reader(input);
  for (;;) {
    Message message = read_frame(reader);
    const bool last = !message.has_value();
    if (!channel.send(std::move(message)) || last) break;
  }
  channel.drop_sender();
  return 0;
}

int serve_threaded(BufferedWriter& writer, const std::string& text) {
  // Never freed: the reader may still be blocked in a read when the process ends around it.
  auto* channel = new FrameChannel;
  HANDLE thread = CreateThread(nullptr, 0, read_frames, channel, 0, nullptr);
  if (thread == nullptr) return 1;
  CloseHandle(thread);
  for (;;) {
    auto received = channel->receive(std::nullopt);
    auto* message = std::get_if<Message>(&received);
    if (message == nullptr || !message->has_value()) return 0;
    if (!write_reply(writer, text, (*message)->payload)) return 1;
  }
}
#endif

}  // namespace

int main() {
  auto output = orvane::protocol_output();
  if (!output) return 1;
  BufferedWriter writer(**output);
  const std::string text =
      reply_text(std::strtoul(environment("ORVANE_BENCH_ECHO_REPLY_BYTES").c_str(), nullptr, 10));
#ifdef ECHO_MONITOR
  const int code = serve_threaded(writer, text);
#else
  const int code = serve_direct(writer, text);
#endif
  ExitProcess(static_cast<UINT>(code));  // the reader thread may still be blocked in a read
}
