// The transport, latency, plug-in events and channel layout extensions through the real worker
// and the host services test plug-in: what the plug-in's host callback answers with and without
// them, and what the replies carry.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/e2e/audio_harness.hpp"

namespace orvane::e2e {
namespace {

using audio::Bytes;
using Lines = std::vector<std::string>;

const std::filesystem::path HOST_SERVICES_PLUGIN = TEST_PLUGINS / "host_services_plugin.dll";
const json::Array ALL_EXTENSIONS{json::Value("transport"), json::Value("latency"),
                                 json::Value("plugin_events"), json::Value("channel_layout")};

// A worker with the host services plug-in, opened with `open` (extensions and the like) added
// to the open request.
class ServicesWorker {
 public:
  ServicesWorker(const ScratchDir& scratch, const std::string& options, json::Object open = {},
                 std::uint64_t block_size = 64)
      : log_(scratch.path() / ("log-" + std::to_string(++count()) + ".txt")),
        worker_(start_plugin_worker(options, log_)) {
    json::Object members = open_members(HOST_SERVICES_PLUGIN);
    members["block_size"] = json::Value(block_size);
    for (auto& [key, value] : open) members[key] = value;
    opened_ = open_plugin(worker_, members);
  }

  const std::expected<json::Value, std::string>& opened() const { return opened_; }
  client::Worker& worker() { return worker_; }

  client::Frame request(const char* op, json::Object members = {}, const Bytes& payload = {}) {
    auto reply = worker_.request(e2e::request(++id_, op, std::move(members)), payload);
    if (!reply) {
      ADD_FAILURE() << op << ": " << reply.error() << "; " << worker_.error_output();
      return {};
    }
    return std::move(*reply);
  }

  // A successful reply's result.
  json::Value ok(const char* op, json::Object members = {}, const Bytes& payload = {},
                 Bytes* reply_payload = nullptr) {
    client::Frame reply = request(op, std::move(members), payload);
    EXPECT_EQ(member(reply.control, "ok"), json::Value(true)) << text_of(reply);
    if (reply_payload) *reply_payload = std::move(reply.payload);
    return member(reply.control, "result");
  }

  // A process request of `frames` silent frames on `inputs` channels.
  json::Value process(std::uint64_t frames, std::size_t inputs, json::Object members = {},
                      Bytes* reply_payload = nullptr) {
    members["frames"] = json::Value(frames);
    return ok("process", std::move(members), Bytes(frames * inputs * 4, 0), reply_payload);
  }

  Lines log(std::string_view prefix) const { return lines_starting(read_lines(log_), prefix); }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  std::filesystem::path log_;
  client::Worker worker_;
  std::expected<json::Value, std::string> opened_;
  std::uint64_t id_ = 1;
};

json::Object extensions(json::Array names) { return {{"extensions", json::Value(std::move(names))}}; }

json::Value parse(std::string_view text) { return *json::parse(text); }

// The result members besides the three every process reply has.
json::Object extra_members(const json::Value& result) {
  json::Object extra = *result.if_object();
  for (const char* key : {"channels", "frames", "process_seconds"}) extra.erase(key);
  return extra;
}

constexpr char EVERYTHING[] =
    "time=0xFFFF,level,cando=sendVstTimeInfo+receiveVstMidiEvent+sizeWindow+acceptIOChanges,"
    "latency=480@1,iochanged,echo,automate=1";

TEST(HostServices, WithoutThemTheCallbackAnswersAndTheRepliesAreAsAlways) {
  ScratchDir scratch;
  // Absent, not an array, or an array with a non-string: no extension and no "extensions".
  const json::Object opens[] = {{}, {{"extensions", json::Value("transport")}},
                                {{"extensions", parse(R"(["transport",1])")}}};
  for (const json::Object& open : opens) {
    SCOPED_TRACE(json::to_string(json::Value(open)));
    ServicesWorker plugin(scratch, EVERYTHING, open);
    ASSERT_TRUE(plugin.opened()) << plugin.opened().error();
    EXPECT_EQ(member(*plugin.opened(), "extensions"), json::Value());
    EXPECT_EQ(member(*plugin.opened(), "latency_frames"), json::Value(std::uint64_t{0}));
    const json::Value result =
        plugin.process(64, 2, {{"midi", parse("[[3,144,60,100]]")},
                               {"transport", parse(R"({"tempo":90,"playing":true})")}});
    EXPECT_EQ(extra_members(result), json::Object{});
    EXPECT_EQ(plugin.ok("parameters").if_object()->size(), 1u);
    client::Frame poll = plugin.request("poll");
    EXPECT_EQ(member(poll.control, "error"), json::Value("Unknown VST2 worker operation"));
    EXPECT_EQ(plugin.log("time"), (Lines{"time null", "time null"}));
    EXPECT_EQ(plugin.log("level"), Lines{"level 0"});
    EXPECT_EQ(plugin.log("open level"), Lines{"open level 0"});
    EXPECT_EQ(plugin.log("cando"),
              (Lines{"cando sendVstTimeInfo=0", "cando receiveVstMidiEvent=0", "cando sizeWindow=0",
                     "cando acceptIOChanges=0"}));
    EXPECT_EQ(plugin.log("echo"), Lines{"echo 1 answer=0"});
    EXPECT_EQ(plugin.log("iochanged"), Lines{"iochanged answer=0"});
  }
}

TEST(HostServices, TheOpenReplyListsTheGrantedOnesInTheOrderAsked) {
  ScratchDir scratch;
  ServicesWorker plugin(
      scratch, "",
      extensions(*parse(R"(["latency","nonsense","transport","latency","channel_layout"])")
                      .if_array()));
  ASSERT_TRUE(plugin.opened()) << plugin.opened().error();
  EXPECT_EQ(member(*plugin.opened(), "extensions"),
            parse(R"(["latency","transport","channel_layout"])"));
  ServicesWorker none(scratch, "", extensions({}));
  ASSERT_TRUE(none.opened()) << none.opened().error();
  EXPECT_EQ(member(*none.opened(), "extensions"), json::Value(json::Array{}));
}

TEST(HostServices, TimeInfoFollowsTheTransportAndTheMask) {
  ScratchDir scratch;
  // Every field asked for.
  ServicesWorker plugin(scratch, "time=0xFFFF,level,cando=sendVstTimeInfo+receiveVstMidiEvent",
                        extensions({json::Value("transport")}));
  ASSERT_TRUE(plugin.opened()) << plugin.opened().error();
  plugin.process(64, 2,
                 {{"transport",
                   parse(R"({"tempo":120,"time_signature":[3,4],"sample_position":48000,)"
                         R"("playing":true})")}});
  plugin.process(64, 2);  // continues: 64 frames on
  plugin.process(64, 2, {{"transport", parse(R"({"playing":false,"loop":[4,8]})")}});
  plugin.process(64, 2, {{"transport", parse(R"({"ppq_position":7.5,"bar_start_ppq":6})")}});
  // Flags: changed 0x1, playing 0x2, cycle 0x4; valid: nanos 0x100, ppq 0x200, tempo 0x400,
  // bars 0x800, cycle 0x1000, time signature 0x2000, clock 0x8000.
  EXPECT_EQ(plugin.log("time"),
            (Lines{
                "time pos=0.0 rate=48000.0 ppq=0.000000 tempo=120.000 bar=0.000000 sig=4/4 "
                "cycle=0.000-0.000 flags=0xaf01",
                "time pos=48000.0 rate=48000.0 ppq=2.000000 tempo=120.000 bar=0.000000 sig=3/4 "
                "cycle=0.000-0.000 flags=0xaf03",
                "time pos=48064.0 rate=48000.0 ppq=2.002667 tempo=120.000 bar=0.000000 sig=3/4 "
                "cycle=0.000-0.000 flags=0xaf02",
                "time pos=48128.0 rate=48000.0 ppq=2.005333 tempo=120.000 bar=0.000000 sig=3/4 "
                "cycle=4.000-8.000 flags=0xbf05",
                "time pos=48128.0 rate=48000.0 ppq=7.500000 tempo=120.000 bar=6.000000 sig=3/4 "
                "cycle=4.000-8.000 flags=0xbf04",
            }));
  // Real time inside the process call, the user level outside it.
  EXPECT_EQ(plugin.log("level"), (Lines{"level 2", "level 2", "level 2", "level 2"}));
  EXPECT_EQ(plugin.log("open level"), Lines{"open level 1"});
  EXPECT_EQ(plugin.log("cando"), (Lines{"cando sendVstTimeInfo=1", "cando receiveVstMidiEvent=0"}));

  // Only the sample position and rate when the mask asks for nothing; offline when asked.
  ServicesWorker bare(scratch, "time=0,level",
                      json::Object{{"extensions", json::Value(json::Array{json::Value("transport")})},
                                   {"offline", json::Value(true)}});
  ASSERT_TRUE(bare.opened()) << bare.opened().error();
  bare.process(64, 2, {{"transport", parse(R"({"sample_position":100,"playing":true})")}});
  EXPECT_EQ(bare.log("time").back(),
            "time pos=100.0 rate=48000.0 ppq=0.000000 tempo=0.000 bar=0.000000 sig=0/0 "
            "cycle=0.000-0.000 flags=0x3");
  EXPECT_EQ(bare.log("level"), Lines{"level 4"});
}

TEST(HostServices, ABadTransportIsRefusedBeforeThePluginRuns) {
  ScratchDir scratch;
  for (const char* transport :
       {R"(5)", R"({"tempo":0})", R"({"tempo":"120"})", R"({"time_signature":[4,3]})",
        R"({"time_signature":[0,4]})", R"({"sample_position":null})", R"({"playing":1})",
        R"({"loop":[8,4]})"}) {
    SCOPED_TRACE(transport);
    ServicesWorker plugin(scratch, "time=0xFFFF", extensions({json::Value("transport")}));
    client::Frame reply = plugin.request(
        "process", {{"frames", json::Value(std::uint64_t{64})}, {"transport", parse(transport)}},
        Bytes(512, 0));
    EXPECT_EQ(member(reply.control, "error"), json::Value("Invalid VST2 transport"));
    EXPECT_EQ(plugin.log("time").size(), 1u);  // the one from effOpen: no block ran
  }
}

TEST(HostServices, LatencyChangesAreReportedOnceInTheReplyAfterThem) {
  ScratchDir scratch;
  ServicesWorker plugin(scratch, "latency=480@2,iochanged", extensions({json::Value("latency")}));
  ASSERT_TRUE(plugin.opened()) << plugin.opened().error();
  EXPECT_EQ(member(*plugin.opened(), "latency_frames"), json::Value(std::uint64_t{0}));
  EXPECT_EQ(extra_members(plugin.process(64, 2)), json::Object{});
  EXPECT_EQ(extra_members(plugin.process(64, 2)),
            (json::Object{{"latency_frames", json::Value(std::uint64_t{480})}}));
  EXPECT_EQ(extra_members(plugin.process(64, 2)), json::Object{});
  EXPECT_EQ(plugin.log("iochanged"), Lines{"iochanged answer=1"});
}

TEST(HostServices, MidiAndParameterChangesComeBackWithTheirReply) {
  ScratchDir scratch;
  ServicesWorker plugin(scratch, "echo,automate=2,cando=receiveVstMidiEvent",
                        extensions({json::Value("plugin_events")}));
  ASSERT_TRUE(plugin.opened()) << plugin.opened().error();
  const json::Value result =
      plugin.process(64, 2, {{"midi", parse("[[0,144,60,100],[63,128,60,0]]")}});
  EXPECT_EQ(member(result, "midi_out"), parse("[[0,144,60,100],[63,128,60,0]]"));
  EXPECT_EQ(member(result, "parameter_changes"),
            parse(R"([{"index":1,"kind":"begin"},{"index":1,"kind":"value","value":0.0010000000474974513},)"
                  R"({"index":1,"kind":"end"},{"index":1,"kind":"begin"},)"
                  R"({"index":1,"kind":"value","value":0.0020000000949949026},{"index":1,"kind":"end"}])"));
  EXPECT_EQ(plugin.log("echo"), Lines{"echo 2 answer=1"});
  EXPECT_EQ(plugin.log("cando"), Lines{"cando receiveVstMidiEvent=1"});
  // A block without MIDI sends none back.
  EXPECT_EQ(member(plugin.process(64, 2), "midi_out"), json::Value());
}

TEST(HostServices, PollCollectsWhatAThreadOfThePluginChanged) {
  ScratchDir scratch;
  ServicesWorker plugin(scratch, "automate_thread=300", extensions({json::Value("plugin_events")}));
  ASSERT_TRUE(plugin.opened()) << plugin.opened().error();
  std::vector<double> values;
  for (int attempt = 0; attempt < 200 && values.size() < 300; ++attempt) {
    const json::Value result = plugin.ok("poll");
    EXPECT_EQ(member(result, "parameter_changes_dropped"), json::Value());
    if (const json::Array* changes = member(result, "parameter_changes").if_array()) {
      for (const json::Value& change : *changes) {
        if (member(change, "kind") == json::Value("value")) {
          values.push_back(*member(change, "value").number());
        }
      }
    }
    if (values.size() < 300) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(values.size(), 300u);
  for (std::size_t k = 0; k < values.size(); ++k) {
    EXPECT_EQ(values[k], static_cast<double>(static_cast<float>(k + 1) / 300.0f)) << k;
  }
}

TEST(HostServices, ChannelLayoutsUpToThirtyTwoEachWayAndNoOutputs) {
  ScratchDir scratch;
  const json::Object layout = extensions({json::Value("channel_layout")});
  struct Refusal {
    std::string options;
    json::Object open;
    std::string error;
  };
  const Refusal refusals[] = {
      {"inputs=32,outputs=32", {}, "Unsupported VST2 channels, parameters, or programs"},
      {"outputs=0", {}, "Unsupported VST2 channels, parameters, or programs"},
      {"inputs=33", layout, "Unsupported VST2 input count 33 (the limits are 0 to 32)"},
      {"outputs=40", layout, "Unsupported VST2 output count 40 (the limits are 0 to 32)"},
      {"inputs=-1", layout, "Unsupported VST2 input count -1 (the limits are 0 to 32)"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.options);
    ServicesWorker plugin(scratch, refusal.options, refusal.open);
    ASSERT_FALSE(plugin.opened());
    EXPECT_EQ(plugin.opened().error(), refusal.error);
  }

  // 32 in and 32 out at the largest block: the payloads are exactly the protocol's limit.
  ServicesWorker wide(scratch, "inputs=32,outputs=32", layout, 8192);
  ASSERT_TRUE(wide.opened()) << wide.opened().error();
  EXPECT_EQ(member(*wide.opened(), "inputs"), json::Value(std::uint64_t{32}));
  std::vector<float> input(8192 * 32);
  for (std::size_t k = 0; k < 32; ++k) input[k * 8192 + 5] = static_cast<float>(k + 1);
  Bytes output;
  const json::Value result = wide.ok("process", {{"frames", json::Value(std::uint64_t{8192})}},
                                     audio::bytes_of(input), &output);
  EXPECT_EQ(member(result, "channels"), json::Value(std::uint64_t{32}));
  const std::vector<float> samples = audio::samples_of(output);
  ASSERT_EQ(samples.size(), input.size());
  for (std::size_t k = 0; k < 32; ++k) {
    EXPECT_EQ(samples[k * 8192 + 5], static_cast<float>(k + 1) + static_cast<float>(k) / 64.0f);
    EXPECT_EQ(samples[k * 8192 + 6], static_cast<float>(k) / 64.0f);
  }

  // A MIDI effect: no audio at all either way.
  ServicesWorker midi(scratch, "inputs=0,outputs=0,echo",
                      extensions({json::Value("channel_layout"), json::Value("plugin_events")}));
  ASSERT_TRUE(midi.opened()) << midi.opened().error();
  const json::Value none =
      midi.ok("process", {{"frames", json::Value(std::uint64_t{64})}, {"midi", parse("[[9,144,1,2]]")}},
              {}, &output);
  EXPECT_EQ(member(none, "channels"), json::Value(std::uint64_t{0}));
  EXPECT_TRUE(output.empty());
  EXPECT_EQ(member(none, "midi_out"), parse("[[9,144,1,2]]"));
}

}  // namespace
}  // namespace orvane::e2e
