// Fuzz target: a whole conversation with the request loop, the in-process fake plug-in behind
// it: the envelope checks, the operations they dispatch to, and the replies. Each input line is
// one request frame: an optional "@N " (a payload of N bytes of 0.25f samples; "@N! " makes them
// NaN), then the control object's text, framed and read back as the reader thread does.
// The loop must answer with well-formed reply frames, an error reply only as its last (with the
// same text the loop stops with) unless it says the worker recovered, and a payload only on
// "process" replies.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/frame.hpp"
#include "core/framing.hpp"
#include "session/session.hpp"
#include "tests/fake/fake_plugin.hpp"
#include "worker/worker.hpp"

namespace {

using namespace orvane;

constexpr std::size_t MAX_FUZZ_PAYLOAD =
    64 * 1024;  // keeps executions fast; the limit is tested elsewhere

void append_frame(std::vector<std::uint8_t>& out, std::string_view line) {
  std::size_t payload = 0;
  bool nan = false;
  if (line.starts_with('@')) {
    std::size_t at = 1;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && payload <= MAX_FUZZ_PAYLOAD) {
      payload = payload * 10 + static_cast<std::size_t>(line[at++] - '0');
    }
    payload = std::min(payload, MAX_FUZZ_PAYLOAD);
    if (at < line.size() && line[at] == '!') nan = (++at, true);
    if (at < line.size() && line[at] == ' ') ++at;
    line.remove_prefix(at);
  }
  const HeaderBytes header =
      encode_header({static_cast<std::uint32_t>(line.size()), static_cast<std::uint32_t>(payload)});
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), line.begin(), line.end());
  const std::uint32_t sample = nan ? 0x7FC00000u : std::bit_cast<std::uint32_t>(0.25f);
  for (std::size_t i = 0; i < payload; ++i) {
    out.push_back(static_cast<std::uint8_t>(sample >> (8 * (i % 4))));
  }
}

class Bytes final : public ByteSource {
 public:
  explicit Bytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, std::string> read_some(std::uint8_t* out, std::size_t size) override {
    const std::size_t count = std::min(size, bytes_.size() - offset_);
    if (count > 0) std::memcpy(out, bytes_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

// The reader thread's part, in line: one decoded frame per wait.
class FrameInbox final : public Inbox<ReaderMessage> {
 public:
  explicit FrameInbox(ByteSource& source) : reader_(source) {}
  Received<ReaderMessage> receive(std::optional<std::chrono::nanoseconds>) override {
    if (done_) return Disconnected{};
    ReaderMessage message = orvane::receive(reader_, std::move(spare_));
    done_ = !std::holds_alternative<Request>(message);
    return Received<ReaderMessage>(std::in_place_index<0>, std::move(message));
  }
  // As the worker's reader does: the next payload goes into the buffer of a block given back.
  void give_back(ReaderMessage& done) override { spare_ = reusable_payload(done); }

 private:
  BufferedReader reader_;
  std::vector<std::uint8_t> spare_;
  bool done_ = false;
};

class Replies final : public ByteSink {
 public:
  std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
    return {};
  }
  std::vector<std::uint8_t> bytes;
};

// The fake plug-in's shape follows words in "plugin"; the rest of opening is the session's own.
std::expected<std::unique_ptr<Session>, std::string> open_fake(
    const schema::OpenRequest& request) {
  const std::optional<std::string>& path = request.plugin;
  if (!path) return std::unexpected(std::string("Expected a Windows VST2 plug-in path"));
  auto settings = open_settings(request);
  if (!settings) return std::unexpected(settings.error());
  fake::Shape shape;
  if (path->find("chunk") != std::string::npos) shape.flags |= vst2::effFlagsProgramChunks;
  if (path->find("chunk") != std::string::npos) shape.bank_chunk_bytes = 16;
  if (path->find("programs") != std::string::npos) shape.programs = 4;
  if (path->find("synth") != std::string::npos) shape.inputs = 0;
  if (path->find("mono") != std::string::npos) shape.outputs = 1;
  return fake::open(shape, settings->sample_rate, settings->block_size, settings->features);
}

void check_replies(const std::vector<std::uint8_t>& bytes,
                   const std::expected<void, std::string>& outcome) {
  std::size_t at = 0;
  bool error_seen = false;
  while (at < bytes.size()) {
    if (error_seen) std::abort();  // nothing may follow an error reply
    if (bytes.size() - at < FRAME_HEADER_BYTES) std::abort();
    const FrameHeader header = decode_header(bytes.data() + at);
    if (!header.within_limits()) std::abort();
    at += FRAME_HEADER_BYTES;
    if (bytes.size() - at < std::size_t{header.control_bytes} + header.payload_bytes) std::abort();
    auto control = json::parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data() + at), header.control_bytes));
    at += header.control_bytes + header.payload_bytes;
    if (!control || control->if_object() == nullptr) std::abort();
    const json::Object& reply = *control->if_object();
    const json::Value* ok = json::find(reply, "ok");
    const json::Value* version = json::find(reply, "version");
    if (ok == nullptr || version == nullptr || *version != json::Value(PROTOCOL_VERSION)) {
      std::abort();
    }
    const json::Value* recovered = json::find(reply, "recovered");
    if (*ok == json::Value(false) && recovered != nullptr) {
      if (*recovered != json::Value(true) || header.payload_bytes != 0) std::abort();
    } else if (*ok == json::Value(false)) {
      error_seen = true;
      const json::Value* error = json::find(reply, "error");
      if (outcome || error == nullptr || *error != json::Value(outcome.error())) std::abort();
      if (header.payload_bytes != 0) std::abort();
    } else if (header.payload_bytes != 0 && json::find(reply, "result") == nullptr) {
      std::abort();
    }
  }
  if (!outcome && !error_seen) std::abort();  // every stop on an error answers it
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> frames;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int lines = 0; !text.empty() && lines < 32; ++lines) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    append_frame(frames, text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  Bytes source(std::move(frames));
  FrameInbox inbox(source);
  Replies replies;
  std::expected<void, std::string> outcome;
  {
    BufferedWriter writer(replies);
    Worker worker(writer, open_fake);
    outcome = worker.run(inbox);
    (void)writer.flush();
    worker.drop_session();
  }
  check_replies(replies.bytes, outcome);
  return 0;
}
