// What the portable part of one "process" round trip allocates in the worker, counted with a
// replaced global operator new: receive() of the request frame from memory, the hand-over
// through the request channel, check_request, the request decoded into the typed request the
// loop keeps, the reply's text as the worker loop writes it, and send_text() of it with its
// audio payload into a sink that drops the bytes.
// Session::process itself is not part of this (it runs only on Windows and allocates nothing;
// the Windows test suite checks that). The same library code runs in the worker, so the counts
// are the worker's.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <new>

#include "bench/support.hpp"
#include "core/channel.hpp"
#include "core/framing.hpp"
#include "core/messages.hpp"
#include "host/testing/counting_new.hpp"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Serves the same frame once per round trip.
class FrameSource final : public ByteSource {
 public:
  explicit FrameSource(std::vector<std::uint8_t> frame) : frame_(std::move(frame)) {}
  void rewind() { position_ = 0; }
  std::expected<std::size_t, std::string> read_some(std::uint8_t* data, std::size_t size) override {
    const std::size_t count = std::min(size, frame_.size() - position_);
    std::memcpy(data, frame_.data() + position_, count);
    position_ += count;
    return count;
  }

 private:
  std::vector<std::uint8_t> frame_;
  std::size_t position_ = 0;
};

class DropSink final : public ByteSink {
 public:
  std::expected<void, std::string> write_all(const std::uint8_t*, std::size_t size) override {
    bytes += size;
    return {};
  }
  std::uint64_t bytes = 0;
};

struct Counts {
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
};

Counts now() {
  return {host::test_support::g_allocations.load(), host::test_support::g_allocated_bytes.load()};
}

constexpr const char* STAGES[] = {"receive", "channel", "check_request", "decode", "reply text",
                                  "send"};
constexpr std::size_t STAGE_COUNT = std::size(STAGES);

struct Tally {
  Counts stage[STAGE_COUNT];
  double nanoseconds = 0;
};

void add(Counts& total, Counts before, Counts after) {
  total.allocations += after.allocations - before.allocations;
  total.bytes += after.bytes - before.bytes;
}

// The decoded request and the process replies' text, kept from block to block as the worker
// loop keeps them.
struct KeptReply {
  schema::ProcessRequest request;
  ProcessReplies replies;
  std::vector<std::uint8_t> spare;  // the last request's payload buffer, as the reader reuses it
};

// One round trip, counted stage by stage; the frees at the end count nowhere.
void round_trip(FrameSource& source, BufferedReader& reader, BufferedWriter& writer,
                Channel<ReaderMessage>& channel, std::span<const std::uint8_t> output,
                KeptReply& kept, Tally& tally) {
  source.rewind();
  Counts marks[STAGE_COUNT + 1];
  marks[0] = now();
  ReaderMessage message = receive(reader, std::move(kept.spare));
  marks[1] = now();
  if (!std::holds_alternative<Request>(message)) die("the request frame did not decode");
  channel.send(std::move(message));
  auto received = channel.receive(std::nullopt);
  marks[2] = now();
  Request& request = std::get<Request>(std::get<ReaderMessage>(received));
  auto envelope = check_request(request, true);
  if (!envelope) die("check_request: " + envelope.error().text);
  marks[3] = now();
  if (request.plain) {
    schema::ProcessRequest::decode(request.plain->frames, kept.request);
  } else {
    schema::ProcessRequest::decode(request.control, {}, kept.request);
  }
  if (!kept.request.frames) die("the request has no frame count");
  marks[4] = now();
  const std::string_view reply = kept.replies.text(
      envelope->id, schema::ProcessReply{1.25e-6, *kept.request.frames, 2, {}});
  marks[5] = now();
  if (!send_text(writer, reply, output)) die("send failed");
  marks[6] = now();
  kept.spare = std::move(request.payload);
  for (std::size_t i = 0; i < STAGE_COUNT; ++i) add(tally.stage[i], marks[i], marks[i + 1]);
}

json::Value control_for(std::size_t frames, const std::string& kind) {
  json::Object members{{"frames", json::Value(std::uint64_t{frames})}};
  if (kind == "param") {
    members.emplace("parameters", json::Array{json::Array{json::Value(std::uint64_t{0}), 0.5}});
  } else if (kind == "midi") {
    json::Array events;
    for (std::uint64_t e = 0; e < 16; ++e) {
      events.emplace_back(json::Array{json::Value(e * frames / 16), json::Value(std::uint64_t{144}),
                                      json::Value(60 + e), json::Value(std::uint64_t{100})});
    }
    members.emplace("midi", std::move(events));
  }
  return request(9, "process", std::move(members));
}

void measure(std::size_t frames, const std::string& kind, std::size_t trips) {
  const std::vector<std::uint8_t> audio(frames * 2 * sizeof(float), 0);
  const json::Value control = control_for(frames, kind);
  FrameSource source(client::encode_frame(control, audio));
  DropSink sink;
  BufferedReader reader(source);
  BufferedWriter writer(sink);
  Channel<ReaderMessage> channel;
  Tally warm, tally;
  KeptReply kept;
  for (std::size_t i = 0; i < 100; ++i) {
    round_trip(source, reader, writer, channel, audio, kept, warm);
  }
  const auto start = Clock::now();
  for (std::size_t i = 0; i < trips; ++i) {
    round_trip(source, reader, writer, channel, audio, kept, tally);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  Counts total;
  for (const Counts& stage : tally.stage) {
    total.allocations += stage.allocations;
    total.bytes += stage.bytes;
  }
  const auto per_trip = [&](std::uint64_t n) { return static_cast<double>(n) / trips; };
  std::cout << std::setw(6) << frames << "  " << std::left << std::setw(6) << kind << std::right
            << std::setw(7) << fixed(per_trip(total.allocations), 1) << std::setw(9)
            << fixed(per_trip(total.bytes), 0) << "   ";
  for (const Counts& stage : tally.stage) {
    std::cout << std::setw(5) << fixed(per_trip(stage.allocations), 1) << "/" << std::left
              << std::setw(8) << fixed(per_trip(stage.bytes), 0) << std::right;
  }
  std::cout << std::setw(8) << fixed(ns / trips, 0) << "\n";
}

int run(const Options& options) {
  const auto trips = static_cast<std::size_t>(20000 * options.scale) + 1;
  std::cout << "Allocations of one process round trip in the worker's portable code "
               "(per round trip; stage: count/bytes)\n"
            << "frames  kind     count    bytes   ";
  for (const char* stage : STAGES) std::cout << std::left << std::setw(14) << stage;
  std::cout << std::right << "  ns/trip (native, informative)\n";
  for (std::size_t frames : {64, 256, 1024}) {
    for (const char* kind : {"plain", "param", "midi"}) measure(frames, kind, trips);
  }
  return 0;
}

}  // namespace
}  // namespace orvane::bench

int main(int argc, char** argv) {
  return orvane::bench::run(orvane::bench::parse_options(argc, argv));
}
