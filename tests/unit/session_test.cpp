// The session's portable logic, natively against the in-process fake plug-in: the start and
// shutdown order, the effect record's checks, processing, parameters and state documents.
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "tests/fake/fake_plugin.hpp"

namespace orvane {
namespace {

using Lines = std::vector<std::string>;

fake::Plugin& plugin() { return fake::Plugin::instance(); }

std::unique_ptr<Session> must_open(const fake::Shape& shape = {}, std::size_t block = 64) {
  auto session = fake::open(shape, 48000, block);
  EXPECT_TRUE(session) << (session ? "" : session.error());
  return session ? std::move(*session) : nullptr;
}

json::Object object(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value && value->if_object() ? *value->if_object() : json::Object{};
}

// A "process" request as the worker decodes it, for a controller that asked for no extension.
schema::ProcessRequest block_request(std::string_view text) {
  schema::ProcessRequest request;
  schema::ProcessRequest::decode(object(text), {}, request);
  return request;
}

std::vector<std::uint8_t> samples(std::vector<float> values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

TEST(SessionLifecycle, StartsAndShutsDownInOrder) {
  auto session = must_open();
  ASSERT_TRUE(session);
  EXPECT_EQ(plugin().log(), (Lines{"entry", "dispatch 0 0 0", "dispatch 10 0 0 48000",
                                   "dispatch 11 0 64", "dispatch 12 0 1", "dispatch 71 0 0"}));
  plugin().clear_log();
  session.reset();
  // The editor has no window, so nothing precedes the stop; the module goes last.
  EXPECT_EQ(plugin().log(),
            (Lines{"dispatch 72 0 0", "dispatch 12 0 0", "dispatch 1 0 0", "unload"}));
}

TEST(SessionLifecycle, RefusedEffectRecordsAreReleasedWithoutACall) {
  struct Case {
    fake::Shape shape;
    const char* error;
  };
  const Case cases[] = {
      {{.inputs = 3}, "Unsupported VST2 channels, parameters, or programs"},
      {{.outputs = 0}, "Unsupported VST2 channels, parameters, or programs"},
      {{.params = 4097}, "Unsupported VST2 channels, parameters, or programs"},
      {{.programs = -1}, "Unsupported VST2 channels, parameters, or programs"},
  };
  for (const Case& c : cases) {
    auto session = fake::open(c.shape);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), c.error);
    EXPECT_EQ(plugin().log(), (Lines{"entry", "unload"}));
  }
}

TEST(SessionLifecycle, OpenSettingsAreCheckedInOrder) {
  struct Case {
    const char* request;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {R"({"sample_rate":48000,"block_size":512})", nullptr},
      {R"({"sample_rate":8000,"block_size":1})", nullptr},
      {R"({"sample_rate":384000.0,"block_size":8192})", nullptr},
      {R"({"sample_rate":7999.9,"block_size":512})", "Invalid VST2 sample rate"},
      {R"({"sample_rate":"48000","block_size":512})", "Invalid VST2 sample rate"},
      {R"({"block_size":512})", "Invalid VST2 sample rate"},
      {R"({"sample_rate":48000,"block_size":512.0})", "Invalid VST2 block size"},
      {R"({"sample_rate":48000,"block_size":8193})", "Invalid VST2 block size"},
      {R"({"sample_rate":1,"block_size":0})", "Invalid VST2 sample rate"},
  };
  for (const Case& c : cases) {
    auto settings = open_settings(schema::OpenRequest::decode(object(c.request)));
    if (c.error == nullptr) {
      EXPECT_TRUE(settings) << c.request;
    } else {
      ASSERT_FALSE(settings) << c.request;
      EXPECT_EQ(settings.error(), c.error) << c.request;
    }
  }
}

TEST(SessionProcess, RefusesBadBlocksBeforeThePluginSeesThem) {
  struct Case {
    const char* request;
    std::size_t input_samples;
    const char* error;
    Lines calls;  // what reached the plug-in before the failure
  };
  const Case cases[] = {
      {R"({})", 128, "Invalid VST2 audio frame count", {}},
      {R"({"frames":65})", 130, "Invalid VST2 audio frame count", {}},
      {R"({"frames":64.0})", 128, "Invalid VST2 audio frame count", {}},
      {R"({"frames":64})", 127, "Invalid VST2 audio payload size", {}},
      {R"({"frames":64,"parameters":null})", 128, "Invalid VST2 parameter updates", {}},
      {R"({"frames":64,"parameters":[[0]]})", 128, "Invalid VST2 parameter update", {}},
      {R"({"frames":64,"parameters":[[-1,0.5]]})", 128, "Invalid VST2 parameter index", {}},
      {R"({"frames":64,"parameters":[[0,"0.5"]]})", 128, "Invalid VST2 parameter value", {}},
      {R"({"frames":64,"parameters":[[0,0.25],[3,0.5]]})",
       128,
       "Invalid VST2 parameter update",
       {"set 0 0.250000"}},
      {R"({"frames":64,"midi":{}})", 128, "Invalid VST2 MIDI event count", {}},
      {R"({"frames":64,"midi":[[64,144,60,100]]})", 128, "Invalid VST2 MIDI event", {}},
      {R"({"frames":64,"midi":[[0,127,60,100]]})", 128, "Invalid VST2 MIDI event", {}},
      {R"({"frames":64,"midi":[[0,144,60.0,100]]})", 128, "Invalid VST2 MIDI event", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto session = must_open();
    plugin().clear_log();
    auto block =
        session->process(block_request(c.request), samples(std::vector<float>(c.input_samples, 0.5f)));
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error(), c.error);
    EXPECT_EQ(plugin().log(), c.calls);
  }
}

TEST(SessionProcess, NonFiniteSamplesFailOnEitherSide) {
  auto session = must_open();
  plugin().clear_log();
  std::vector<float> input(128, 0.0f);
  input[77] = -std::numeric_limits<float>::infinity();
  auto refused = session->process(block_request(R"({"frames":64,"parameters":[[0,1]]})"), samples(input));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Non-finite input audio");
  EXPECT_TRUE(plugin().log().empty());

  auto writes_nan = must_open({.write_nan = true});
  auto block = writes_nan->process(block_request(R"({"frames":1})"), samples({0.0f, 0.0f}));
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error(), "Non-finite plug-in audio");
}

// Every length up to the block size and every position in it, so that each part of the check
// (whole rounds, groups of four, the last few samples) sees each kind of non-finite sample.
TEST(SessionProcess, EveryNonFiniteSampleIsFoundWhereverItIs) {
  const std::uint32_t non_finite[] = {0x7FC0'0000u, 0xFFC0'0000u, 0x7F80'0001u, 0xFFFF'FFFFu,
                                      0x7F80'0000u, 0xFF80'0000u};
  const float finite[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min(), -0.0f};
  auto session = must_open({.inputs = 1, .outputs = 1, .params = 1});
  const auto run = [&](std::size_t frames, std::size_t at, float value, int gain_parameter) {
    std::vector<float> input(frames, 0.5f);
    input[at] = value;
    const std::string request = R"({"frames":)" + std::to_string(frames) +
                                R"(,"parameters":[[0,)" + std::to_string(gain_parameter) + "]]}";
    plugin().clear_log();
    return session->process(block_request(request), samples(input));
  };
  for (std::size_t frames = 1; frames <= 64; ++frames) {
    for (std::size_t at = 0; at < frames; ++at) {
      SCOPED_TRACE(testing::Message() << frames << " frames, sample " << at);
      for (std::uint32_t bits : non_finite) {
        auto refused = run(frames, at, std::bit_cast<float>(bits), 0);
        ASSERT_FALSE(refused) << std::hex << bits;
        EXPECT_EQ(refused.error(), "Non-finite input audio") << std::hex << bits;
      }
      for (float value : finite) {
        auto block = run(frames, at, value, 0);
        ASSERT_TRUE(block) << value << ": " << block.error();
        EXPECT_EQ(std::bit_cast<std::uint32_t>(block->output[at]),
                  std::bit_cast<std::uint32_t>(value));
      }
      // Doubled by the plug-in, the largest finite sample leaves it as an infinity.
      auto overflowed = run(frames, at, std::numeric_limits<float>::max(), 1);
      ASSERT_FALSE(overflowed);
      EXPECT_EQ(overflowed.error(), "Non-finite plug-in audio");
    }
  }
}

TEST(SessionProcess, ReturnsTheOutputBlockAndDeliversEventsOnce) {
  auto session = must_open({.inputs = 1, .outputs = 2, .params = 1});
  plugin().clear_log();
  auto block = session->process(
      block_request(R"({"frames":4,"parameters":[[0,1]],"midi":[[3,144,60,100],[1,128,60,0]]})"),
      samples({0.25f, -0.5f, 1.0f, 0.125f}));
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(block->frames, 4u);
  EXPECT_EQ(block->channels, 2u);
  // Channel 0 is the input doubled; channel 1 has no input and shows the two events' deltas.
  EXPECT_EQ(std::vector<float>(block->output.begin(), block->output.end()),
            (std::vector<float>{0.5f, -1.0f, 2.0f, 0.25f, 0.0f, 1.0f, 0.0f, 1.0f}));
  EXPECT_EQ(plugin().log(), (Lines{"set 0 1.000000", "dispatch 25 0 0 events 2", "process 4"}));
}

TEST(SessionParameters, ValuesAreClampedAndUpdatesChecked) {
  auto session = must_open({.params = 2});
  EXPECT_EQ(session->set_parameter(2, 0.5).error(), "Invalid VST2 parameter update");
  EXPECT_EQ(session->set_parameter(0, 1.0000001).error(), "Invalid VST2 parameter update");
  EXPECT_EQ(session->set_parameter(0, std::nan("")).error(), "Invalid VST2 parameter update");
  ASSERT_TRUE(session->set_parameter(0, -0.0));
  ASSERT_TRUE(session->set_parameter(1, 0.1));
  EXPECT_EQ(session->get_parameter(1).value(), 0.1f);
  EXPECT_EQ(session->get_parameter(2).error(), "Invalid VST2 parameter index");
  auto info = session->parameter_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(
      json::to_string(json::Value(schema::encode_parameters(std::move(*info)))),
      R"([{"display":"-0.0","id":0,"name":"Param0","units":"%","value":-0.0},)"
      R"({"display":"0.10","id":1,"name":"Param1","units":"%","value":0.10000000149011612}])");

  auto without_getter = must_open({.get_parameter = false});
  EXPECT_EQ(without_getter->describe().error(), "Invalid VST2 parameter index");
}

TEST(SessionDescription, ReportsTheRecordAndTheLiveLatency) {
  auto session = must_open(
      {.inputs = 0,
       .outputs = 1,
       .params = 0,
       .programs = 5,
       .flags = vst2::effFlagsHasEditor | vst2::effFlagsProgramChunks | vst2::effFlagsIsSynth,
       .latency = -5});
  auto description = session->describe();
  ASSERT_TRUE(description);
  EXPECT_EQ(json::to_string(json::Value(std::move(*description).encode())),
            std::string(R"({"architecture":"x86_64","binary_sha256":")") + fake::BINARY_SHA256 +
                R"(","block_size":64,"inputs":0,"is_instrument":true,"latency_frames":0,)"
                R"("native_editor_supported":true,"outputs":1,"parameters":[],)"
                R"("plugin_version":0,"programs":5,"sample_rate":48000.0,"state_kind":"chunk",)"
                R"("unique_id":0})");
}

TEST(SessionState, DocumentsRoundTripIntoAFreshSession) {
  struct Case {
    const char* name;
    fake::Shape shape;
  };
  const Case cases[] = {
      {"parameters", {.params = 3, .programs = 4}},
      {"bank chunk", {.flags = vst2::effFlagsProgramChunks, .bank_chunk_bytes = 1000}},
      {"program chunk", {.flags = vst2::effFlagsProgramChunks, .program_chunk_bytes = 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = must_open(c.shape);
    ASSERT_TRUE(session->set_parameter(1, 0.3));
    auto saved = session->save_state({});
    ASSERT_TRUE(saved) << saved.error();
    session.reset();

    auto fresh = must_open(c.shape);
    ASSERT_TRUE(fresh->load_state({.state = saved->state}));
    auto again = fresh->save_state({});
    ASSERT_TRUE(again);
    EXPECT_EQ(json::to_string(again->state), json::to_string(saved->state));
  }
}

TEST(SessionState, LoadChecksRunInOrderAndLeaveThePluginUntouched) {
  const std::string sha = fake::BINARY_SHA256;
  struct Case {
    std::string document;
    const char* error;
  };
  const std::string chunk_head = R"({"binary_sha256":")" + sha + R"(","kind":"chunk","version":1)";
  const Case cases[] = {
      {"null", "State is incompatible with this VST2 DLL"},
      {R"({"binary_sha256":")" + sha + R"(","kind":"chunk","version":1.0})",
       "State is incompatible with this VST2 DLL"},
      {R"({"binary_sha256":"ABC","kind":"chunk","version":1})",
       "State is incompatible with this VST2 DLL"},
      {R"({"binary_sha256":")" + sha + R"(","kind":"bank","version":1})",
       "State representation is incompatible with this VST2 DLL"},
      {chunk_head + "}", "Invalid or oversized VST2 state chunk"},
      {chunk_head + R"(,"data":"QUJD\n"})", "Invalid VST2 state encoding"},
      {chunk_head + R"(,"data":"QR=="})", "Invalid VST2 state encoding"},
      {chunk_head + R"(,"data":""})", "Invalid VST2 state chunk size"},
      {chunk_head + R"(,"data":"QQ==","scope":true})", "Invalid VST2 chunk scope"},
      {R"({"binary_sha256":")" + sha + R"(","kind":"parameters","values":[0.5],"version":1})",
       "Invalid VST2 parameter state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    auto session = must_open({.params = 3, .flags = vst2::effFlagsProgramChunks});
    plugin().clear_log();
    auto document = json::parse(c.document);
    ASSERT_TRUE(document);
    auto loaded = session->load_state({.state = *document});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_TRUE(plugin().log().empty());
  }
}

}  // namespace
}  // namespace orvane
