// "process" through the real worker and the test plug-in: the request checks in their order
// (each failing case in a worker of its own, since an error ends the worker), what reaches the
// plug-in, and the audio that comes back.
#include <gtest/gtest.h>

#include "tests/e2e/audio_harness.hpp"

namespace orvane::e2e::audio {
namespace {

using Lines = std::vector<std::string>;

constexpr char FRAME_COUNT[] = "Invalid VST2 audio frame count";
constexpr char PAYLOAD_SIZE[] = "Invalid VST2 audio payload size";
constexpr char UPDATES[] = "Invalid VST2 parameter updates";
constexpr char UPDATE[] = "Invalid VST2 parameter update";
constexpr char INDEX[] = "Invalid VST2 parameter index";
constexpr char VALUE[] = "Invalid VST2 parameter value";
constexpr char EVENT_COUNT[] = "Invalid VST2 MIDI event count";
constexpr char EVENT[] = "Invalid VST2 MIDI event";

Bytes zero_bytes(std::size_t count) { return Bytes(count, 0); }

// A request that must pass, or fail with `error` (empty: must pass).
void expect_outcome(PluginWorker& plugin, const std::string& members, const std::string& error,
                    std::span<const std::uint8_t> payload) {
  if (error.empty()) {
    plugin.ok("process", members, payload);
  } else {
    plugin.fails("process", members, error, payload);
  }
}

TEST(ProcessChecks, FrameCountAndPayloadSize) {
  ScratchDir scratch;
  struct Case {
    std::string options;
    std::string members;
    std::size_t payload_bytes;
    std::string error;
  };
  const Case cases[] = {
      {"", R"("frames":64)", 512, ""},
      {"", R"("frames":65)", 520, FRAME_COUNT},
      {"", R"("frames":0)", 0, FRAME_COUNT},
      {"", R"("frames":-1)", 512, FRAME_COUNT},
      {"", R"("frames":64.0)", 512, FRAME_COUNT},
      {"", R"("frames":6.4e1)", 512, FRAME_COUNT},
      {"", R"("frames":"64")", 512, FRAME_COUNT},
      {"", R"("midi":[])", 512, FRAME_COUNT},
      {"", R"("frames":64)", 508, PAYLOAD_SIZE},
      {"", R"("frames":64)", 516, PAYLOAD_SIZE},
      {"", R"("frames":64)", 0, PAYLOAD_SIZE},
      {"inputs=0", R"("frames":64)", 0, ""},
      {"inputs=0", R"("frames":64)", 4, PAYLOAD_SIZE},
      {"inputs=1", R"("frames":64)", 256, ""},
      {"inputs=1", R"("frames":64)", 512, PAYLOAD_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.members + " " + std::to_string(c.payload_bytes));
    PluginWorker plugin(scratch, c.options);
    expect_outcome(plugin, c.members, c.error, zero_bytes(c.payload_bytes));
    if (!c.error.empty()) {
      EXPECT_EQ(plugin.calls_starting({"process"}), Lines{});
    }
  }
}

TEST(ProcessChecks, NonFiniteInputStopsBeforeAnythingReachesThePlugin) {
  ScratchDir scratch;
  struct Case {
    std::size_t inputs;
    std::size_t frames;
    std::uint32_t bits;
    std::size_t at;
  };
  const Case cases[] = {
      {2, 64, 0x7FC00000, 0},    // quiet NaN, first sample
      {2, 64, 0x7F800000, 127},  // +infinity, last sample of channel 1
      {2, 64, 0xFF800000, 64},   // -infinity, first sample of channel 1
      {2, 64, 0x7F800001, 5},    // NaN with payload bits
      {2, 64, 0xFFFFFFFF, 100},  // negative NaN, all bits set
      {1, 33, 0x7F800000, 32},   // an odd sample count: the last sample on its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    PluginWorker plugin(scratch, "inputs=" + std::to_string(c.inputs));
    std::vector<float> block = test_signal(c.inputs * c.frames);
    block[c.at] = std::bit_cast<float>(c.bits);
    plugin.fails("process",
                 "\"frames\":" + std::to_string(c.frames) +
                     R"(,"parameters":[[0,0.2]],"midi":[[0,144,60,100]])",
                 "Non-finite input audio", bytes_of(block));
    EXPECT_EQ(plugin.calls_starting({"set", "dispatch 25", "process"}), Lines{});
  }
}

TEST(ProcessChecks, ParameterUpdatesApplyInOrderUntilOneFails) {
  ScratchDir scratch;
  struct Case {
    std::string options;
    std::string parameters;
    std::string error;
    Lines sets;
  };
  const Case cases[] = {
      {"params=3", "[[3,0.5]]", UPDATE, {}},
      {"params=3", "[[0,1]]", "", {"set 0 1"}},
      {"params=3", "[[2,0],[1,1.0],[0,-0.0]]", "", {"set 2 0", "set 1 1", "set 0 -0"}},
      {"params=3", "[[0,1.5]]", UPDATE, {}},
      {"params=3", "[[0,-0.1]]", UPDATE, {}},
      {"params=3", "[[0.0,0.5]]", INDEX, {}},
      {"params=3", "[[-1,0.5]]", INDEX, {}},
      {"params=3", R"([[0,"0.5"]])", VALUE, {}},
      {"params=3", "[[0]]", UPDATE, {}},
      {"params=3", "[[0,0.5,1]]", UPDATE, {}},
      {"params=3", "[5]", UPDATE, {}},
      {"params=3", "null", UPDATES, {}},
      {"params=3", "{}", UPDATES, {}},
      {"params=3", "[]", "", {}},
      {"params=3", "[[0,0.2],[9999,0.3]]", UPDATE, {"set 0 0.200000003"}},
      {"params=3", "[[1,0.25],[0,null]]", VALUE, {"set 1 0.25"}},
      {"params=3,no_setparam", "[[0,0.5]]", UPDATE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.parameters);
    PluginWorker plugin(scratch, c.options);
    expect_outcome(plugin, R"("frames":64,"parameters":)" + c.parameters, c.error, zero_bytes(512));
    EXPECT_EQ(plugin.calls_starting({"set"}), c.sets);
  }
}

std::string midi_list(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "[" + std::to_string(i % 64) + "," + std::to_string(144 + i % 16) + "," +
            std::to_string(i % 128) + "," + std::to_string((i * 3) % 128) + "]";
  }
  return text + "]";
}

std::string events_line(std::size_t count) {
  std::string line = "events " + std::to_string(count);
  for (std::size_t i = 0; i < count; ++i) {
    line += " " + std::to_string(i % 64) + ":" + std::to_string(144 + i % 16) + ":" +
            std::to_string(i % 128) + ":" + std::to_string((i * 3) % 128);
  }
  return line;
}

TEST(ProcessChecks, MidiEventsAreValidatedWholeBeforeDelivery) {
  ScratchDir scratch;
  struct Case {
    std::string midi;
    std::string error;
    Lines delivered;  // "dispatch 25" and "events" lines
  };
  const Case cases[] = {
      {midi_list(1024), "", {"dispatch 25 0 0 0", events_line(1024)}},
      {midi_list(1025), EVENT_COUNT, {}},
      {"null", EVENT_COUNT, {}},
      {"{}", EVENT_COUNT, {}},
      {"[]", "", {}},
      {"[[63,144,60,100]]", "", {"dispatch 25 0 0 0", "events 1 63:144:60:100"}},
      {"[[9,255,127,127],[2,128,0,0]]",
       "",
       {"dispatch 25 0 0 0", "events 2 9:255:127:127 2:128:0:0"}},
      {"[[64,144,60,100]]", EVENT, {}},
      {"[[0,127,60,100]]", EVENT, {}},
      {"[[0,256,60,100]]", EVENT, {}},
      {"[[0,144,128,100]]", EVENT, {}},
      {"[[0,144,60,128]]", EVENT, {}},
      {"[[0,144,60]]", EVENT, {}},
      {"[[0,144,60,100,0]]", EVENT, {}},
      {"[[0,144,60.0,100]]", EVENT, {}},
      {"[[-1,144,60,100]]", EVENT, {}},
      {"[[0,144,60,100],[64,128,60,0]]", EVENT, {}},
      {"[[0,144,60,100],5]", EVENT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.midi.substr(0, 60));
    PluginWorker plugin(scratch, "");
    expect_outcome(plugin, R"("frames":64,"midi":)" + c.midi, c.error, zero_bytes(512));
    EXPECT_EQ(plugin.calls_starting({"dispatch 25", "events"}), c.delivered);
  }
}

TEST(ProcessAudio, GainOutputComesBackBitForBit) {
  ScratchDir scratch;
  PluginWorker plugin(scratch, "");
  // Two blocks of different lengths: the output is sized to each block, and the gain set in the
  // first stays in the plug-in for the second.
  for (std::size_t frames : {48u, 17u}) {
    SCOPED_TRACE(frames);
    const std::vector<float> input = test_signal(2 * frames);
    const std::string members =
        "\"frames\":" + std::to_string(frames) + (frames == 48 ? R"(,"parameters":[[0,0.3]])" : "");
    Bytes output;
    const json::Value result = plugin.ok("process", members, bytes_of(input), &output);
    EXPECT_EQ(member(result, "frames"), json::Value(std::uint64_t{frames}));
    EXPECT_EQ(member(result, "channels"), json::Value(std::uint64_t{2}));
    std::vector<float> expected(input.size());
    const float gain = 0.3f * 2.0f;
    for (std::size_t i = 0; i < input.size(); ++i) expected[i] = input[i] * gain;
    EXPECT_EQ(output, bytes_of(expected));
  }
}

TEST(ProcessAudio, ChannelLayouts) {
  ScratchDir scratch;
  struct Case {
    std::string options;
    std::size_t inputs;
    std::size_t outputs;
    std::string pointers;  // the "process" log line after the frame count
    int sources[2];        // output channel k copies this input channel; -1: silent
  };
  const Case cases[] = {
      {"", 2, 2, "1 1 1 1", {0, 1}},           {"write=channel0", 2, 2, "1 1 1 1", {0, -1}},
      {"outputs=1", 2, 1, "1 1 1 0", {0, -1}}, {"inputs=1", 1, 2, "1 0 1 1", {0, 0}},
      {"inputs=0", 0, 2, "0 0 1 1", {-1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    PluginWorker plugin(scratch, c.options);
    // A shorter second block puts channel 1 where channel 0 was: what the plug-in leaves
    // untouched must still come back silent.
    Lines process_lines;
    for (std::size_t frames : {64u, 32u}) {
      const std::vector<float> input = test_signal(frames * c.inputs);
      Bytes output;
      const json::Value result =
          plugin.ok("process", "\"frames\":" + std::to_string(frames), bytes_of(input), &output);
      EXPECT_EQ(member(result, "channels"), json::Value(std::uint64_t{c.outputs}));
      std::vector<float> expected(frames * c.outputs, 0.0f);
      for (std::size_t k = 0; k < c.outputs; ++k) {
        if (c.sources[k] < 0) continue;
        std::memcpy(expected.data() + frames * k, input.data() + frames * c.sources[k],
                    frames * sizeof(float));
      }
      EXPECT_EQ(output, bytes_of(expected)) << frames;
      process_lines.push_back("process " + std::to_string(frames) + " " + c.pointers);
    }
    EXPECT_EQ(plugin.calls_starting({"process"}), process_lines);
  }
}

TEST(ProcessAudio, SynthOutputShowsEventsAtTheirDeltas) {
  ScratchDir scratch;
  PluginWorker plugin(scratch, "synth,inputs=0");
  Bytes output;
  plugin.ok("process", R"("frames":64,"midi":[[40,144,60,100],[5,144,61,1],[63,128,60,0]])", {},
            &output);
  const std::vector<float> samples = samples_of(output);
  ASSERT_EQ(samples.size(), 128u);
  std::vector<float> expected(128, 0.0f);
  expected[40] = 144 * 16384 + 60 * 128 + 100;
  expected[5] = 144 * 16384 + 61 * 128 + 1;
  expected[63] = 128 * 16384 + 60 * 128 + 0;
  EXPECT_EQ(samples, expected);
  // Request order, not delta order.
  EXPECT_EQ(plugin.calls_starting({"events"}),
            Lines{"events 3 40:144:60:100 5:144:61:1 63:128:60:0"});
  // Events belong to one block: the next one without "midi" is silent and sends no events.
  plugin.ok("process", R"("frames":64)", {}, &output);
  EXPECT_EQ(samples_of(output), std::vector<float>(128, 0.0f));
  EXPECT_EQ(plugin.calls_starting({"dispatch 25"}), Lines{"dispatch 25 0 0 0"});
}

TEST(ProcessAudio, NonFinitePluginOutputFails) {
  ScratchDir scratch;
  for (const char* options : {"write=nan", "write=inf"}) {
    SCOPED_TRACE(options);
    PluginWorker plugin(scratch, options);
    plugin.fails("process", R"("frames":64)", "Non-finite plug-in audio", zero_bytes(512));
    EXPECT_EQ(plugin.calls_starting({"process"}), Lines{"process 64 1 1 1 1"});
  }
}

// The worker writes a plain process reply straight from its numbers and encodes any other: every
// reply still has exactly its own members, whatever came before it.
TEST(ProcessAudio, EveryReplyHasExactlyItsOwnMembers) {
  ScratchDir scratch;
  PluginWorker plugin(scratch, "params=3");
  auto block = [](std::size_t frames) { return zero_bytes(frames * 2 * sizeof(float)); };
  auto keys = [](const json::Value& result) {
    std::vector<std::string> names;
    if (const json::Object* object = result.if_object()) {
      for (const auto& entry : *object) names.push_back(entry.first);
    }
    return names;
  };
  const std::vector<std::string> plain{"channels", "frames", "process_seconds"};
  const std::vector<std::string> described{"channels", "frames", "parameter_info",
                                           "process_seconds"};
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(keys(plugin.ok("process", R"("frames":64)", block(64))), plain);
    EXPECT_EQ(keys(plugin.ok("process", R"("frames":32,"parameter_metadata":true,)"
                                        R"("parameters":[[1,0.25]])",
                             block(32))),
              described);
    const json::Value after = plugin.ok("process", R"("frames":16)", block(16));
    EXPECT_EQ(keys(after), plain);
    EXPECT_EQ(member(after, "frames"), json::Value(std::uint64_t{16}));
    EXPECT_EQ(keys(plugin.ok("set_parameter", R"("index":0,"value":0.5)")),
              std::vector<std::string>{"value"});
  }
  auto reply = plugin.send("process", R"("frames":8)", block(8));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(member(reply->control, "id"), json::Value(std::uint64_t{10}));
  EXPECT_EQ(keys(reply->control), (std::vector<std::string>{"id", "ok", "result", "version"}));
  EXPECT_EQ(member(member(reply->control, "result"), "frames"), json::Value(std::uint64_t{8}));
}

TEST(ProcessAudio, ParameterInfoRotatesAfterABlockWithUpdates) {
  ScratchDir scratch;
  PluginWorker plugin(scratch, "params=3");
  const Bytes block = zero_bytes(512);
  std::vector<json::Value> infos;
  infos.push_back(member(plugin.ok("process",
                                   R"("frames":64,"parameter_metadata":true,)"
                                   R"("parameters":[[1,0.25]])",
                                   block),
                         "parameter_info"));
  for (int i = 0; i < 4; ++i) {
    infos.push_back(member(
        plugin.ok("process", R"("frames":64,"parameter_metadata":true,"parameters":[])", block),
        "parameter_info"));
  }
  ASSERT_EQ(infos.size(), 5u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(member(infos[i], "id"), json::Value(i)) << json::to_string(infos[i]);
  }
  EXPECT_EQ(member(infos[1], "value"), json::Value(0.25));
  EXPECT_EQ(member(infos[1], "display"), json::Value("0.250"));
  EXPECT_TRUE(infos[3].is_null());
  EXPECT_TRUE(infos[4].is_null());
}

}  // namespace
}  // namespace orvane::e2e::audio
