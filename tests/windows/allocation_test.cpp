// The real-time path allocates nothing: every global operator new of this executable is
// counted while the test plug-in, opened in-process through Session::open, processes thousands
// of blocks with parameter updates and MIDI events. The plug-in's own allocations go through the
// C++ runtime linked into its DLL and are not seen here.
//
// A second test measures what a whole round trip through the worker loop costs (request
// parsing on a reader thread, Session::process, reply building and sending) and prints it.
#include <gtest/gtest.h>
#include <malloc.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "core/framing.hpp"
#include "core/json.hpp"
#include "session/session.hpp"
#include "worker/worker.hpp"

// ---------------------------------------------------------------------------------------------
// Counting replacements of every form of the global allocation functions.

namespace {

std::atomic<std::uint64_t> g_allocations{0};
thread_local std::uint64_t t_allocations = 0;

void* allocate(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  return _aligned_malloc(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
}

void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return or_throw(allocate(size)); }
void* operator new[](std::size_t size) { return or_throw(allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) {
  return or_throw(allocate_aligned(size, a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return or_throw(allocate_aligned(size, a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(p);
}

namespace orvane {
namespace {

constexpr std::uint64_t BLOCK_SIZE = 512;
constexpr int BLOCKS = 3000;

std::string plugin_path() {
  std::string path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/test_plugin.dll";
  if (path.starts_with('/')) path.insert(0, "Z:");  // a Unix build path, through Wine's Z: drive
  return path;
}

// The test plug-in reads its options from the environment in its entry point.
void configure_plugin(const char* options) {
  SetEnvironmentVariableA("ORVANE_TEST_PLUGIN", options);
  SetEnvironmentVariableA("ORVANE_TEST_PLUGIN_LOG", nullptr);
}

json::Value parse(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

std::string midi_events(std::size_t count, std::size_t frames) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "[" + std::to_string(i % frames) + "," + std::to_string(0x90 + i % 16) + "," +
            std::to_string(i % 128) + ",100]";
  }
  return text + "]";
}

struct Block {
  json::Object control;
  std::vector<std::uint8_t> payload;
};

Block make_block(std::size_t frames, std::size_t inputs, const std::string& members) {
  Block block;
  block.control = *parse("{\"frames\":" + std::to_string(frames) + members + "}").if_object();
  std::vector<float> samples(frames * inputs);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.001f * static_cast<float>(i % 97);
  block.payload.resize(samples.size() * sizeof(float));
  if (!samples.empty()) std::memcpy(block.payload.data(), samples.data(), block.payload.size());
  return block;
}

std::unique_ptr<Session> open_session(const char* options) {
  configure_plugin(options);
  json::Object request{{"plugin", json::Value(plugin_path())},
                       {"sample_rate", json::Value(std::uint64_t{48000})},
                       {"block_size", json::Value(BLOCK_SIZE)}};
  auto session = Session::open(schema::OpenRequest::decode(request));
  EXPECT_TRUE(session) << (session ? "" : session.error());
  return session ? std::move(*session) : nullptr;
}

TEST(ProcessAllocations, NoneAfterTheFirstBlock) {
  struct Case {
    const char* options;
    std::size_t inputs;
  };
  const Case cases[] = {{"", 2}, {"synth,inputs=0", 0}, {"inputs=1,outputs=1,params=3", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::unique_ptr<Session> session = open_session(c.options);
    ASSERT_TRUE(session);
    // Built beforehand: the requests' JSON belongs to the reader thread, not to processing.
    const Block blocks[] = {
        make_block(BLOCK_SIZE, c.inputs,
                   ",\"parameters\":[[0,0.25],[1,0.75]],\"midi\":" + midi_events(1024, BLOCK_SIZE)),
        make_block(100, c.inputs, ",\"midi\":[[0,144,60,100],[99,128,60,0]]"),
        make_block(BLOCK_SIZE, c.inputs, ",\"parameters\":[],\"midi\":[]"),
        make_block(1, c.inputs, ",\"parameters\":[[1,1]]"),
    };
    // Decoded as the worker loop decodes them, into one request kept from block to block.
    schema::ProcessRequest request;
    const auto process = [&](const Block& block) {
      schema::ProcessRequest::decode(block.control, {}, request);
      return session->process(request, block.payload).has_value();
    };
    for (const Block& block : blocks) ASSERT_TRUE(process(block));

    int failures = 0;
    const std::uint64_t before = g_allocations.load();
    for (int i = 0; i < BLOCKS; ++i) {
      if (!process(blocks[i % std::size(blocks)])) ++failures;
    }
    const std::uint64_t allocations = g_allocations.load() - before;
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(allocations, 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Whole round trips through the worker loop, fed from memory.

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read_some(std::uint8_t* data, std::size_t size) override {
    const std::size_t count = std::min(size, bytes_.size() - at_);
    std::memcpy(data, bytes_.data() + at_, count);
    at_ += count;
    return count;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

class DiscardingSink : public ByteSink {
 public:
  std::expected<void, std::string> write_all(const std::uint8_t*, std::size_t size) override {
    bytes += size;
    return {};
  }
  std::size_t bytes = 0;
};

void append_frame(std::vector<std::uint8_t>& out, const json::Value& control,
                  std::span<const std::uint8_t> payload) {
  const std::string text = json::to_string(control);
  const HeaderBytes header = encode_header(
      {static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(payload.size())});
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

struct Counts {
  std::uint64_t reader = 0;  // framing and JSON parsing on the reader thread
  std::uint64_t loop = 0;    // checks, Session::process, reply building and sending
};

// Runs the worker loop over an open request and `trips` copies of `block`; what the two threads
// allocated from before the reader starts until both are done.
Counts run_worker(const Block& block, int trips) {
  std::vector<std::uint8_t> input;
  json::Object open{{"id", json::Value(std::uint64_t{1})},
                    {"op", json::Value("open")},
                    {"version", json::Value(std::uint64_t{1})},
                    {"plugin", json::Value(plugin_path())},
                    {"sample_rate", json::Value(std::uint64_t{48000})},
                    {"block_size", json::Value(BLOCK_SIZE)}};
  append_frame(input, open, {});
  json::Object process = block.control;
  process.insert_or_assign("op", json::Value("process"));
  process.insert_or_assign("version", json::Value(std::uint64_t{1}));
  for (int i = 0; i < trips; ++i) {
    process.insert_or_assign("id", json::Value(std::uint64_t(i + 2)));
    append_frame(input, process, block.payload);
  }

  Counts counts;
  MemorySource source(input);
  DiscardingSink sink;
  const std::uint64_t before = t_allocations;
  {
    BufferedWriter writer(sink);
    Channel<ReaderMessage> channel;
    Worker worker(writer, Session::open);
    std::thread reader([&] {
      BufferedReader buffered(source);
      const std::uint64_t start = t_allocations;
      for (;;) {
        ReaderMessage message = receive(buffered);
        const bool last = !std::holds_alternative<Request>(message);
        if (!channel.send(std::move(message)) || last) break;
      }
      counts.reader = t_allocations - start;
      channel.drop_sender();
    });
    auto ran = worker.run(channel);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    channel.drop_receiver();
    reader.join();
    worker.drop_session();
  }
  counts.loop = t_allocations - before;
  return counts;
}

TEST(RoundTripAllocations, ConstantPerRequestAndIndependentOfTheBlockLength) {
  configure_plugin("params=3");
  struct Case {
    const char* name;
    std::size_t frames;
    std::string members;
  };
  const Case cases[] = {
      {"64 frames, audio only", 64, ""},
      {"512 frames, audio only", BLOCK_SIZE, ""},
      {"512 frames, 2 updates, 16 events", BLOCK_SIZE,
       ",\"parameters\":[[0,0.25],[1,0.75]],\"midi\":" + midi_events(16, BLOCK_SIZE)},
      {"512 frames, 1024 events", BLOCK_SIZE, ",\"midi\":" + midi_events(1024, BLOCK_SIZE)},
      {"512 frames, 1 update, metadata", BLOCK_SIZE,
       ",\"parameters\":[[0,0.5]],\"parameter_metadata\":true"},
  };
  constexpr int BASE = 4, MORE = 64;
  std::vector<Counts> per_trip;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Block block = make_block(c.frames, 2, c.members);
    const Counts base = run_worker(block, BASE);
    const Counts more = run_worker(block, BASE + MORE);
    const Counts twice = run_worker(block, BASE + 2 * MORE);
    // The cost of one trip does not depend on how many came before it.
    EXPECT_EQ(twice.reader - base.reader, 2 * (more.reader - base.reader));
    EXPECT_EQ(twice.loop - base.loop, 2 * (more.loop - base.loop));
    const Counts trip{(more.reader - base.reader) / MORE, (more.loop - base.loop) / MORE};
    std::printf("round trip, %s: %llu allocations parsing the request, %llu in the loop\n", c.name,
                static_cast<unsigned long long>(trip.reader),
                static_cast<unsigned long long>(trip.loop));
    per_trip.push_back(trip);
  }
  // Audio samples are never allocated per sample: a longer block costs the same.
  EXPECT_EQ(per_trip[0].reader, per_trip[1].reader);
  EXPECT_EQ(per_trip[0].loop, per_trip[1].loop);
}

// The loop writes a plain process reply's text into a buffer it keeps: a block without parameter
// metadata costs the loop no allocation at all, checks, processing and the reply's text included.
TEST(RoundTripAllocations, NoneInTheLoopForAPlainBlock) {
  configure_plugin("params=3");
  const Block block = make_block(64, 2, "");
  constexpr int BASE = 4, MORE = 64;
  const Counts base = run_worker(block, BASE);
  const Counts more = run_worker(block, BASE + MORE);
  EXPECT_EQ(more.loop - base.loop, 0u);
}

}  // namespace
}  // namespace orvane
