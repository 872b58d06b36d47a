// Extensions asked for in "open": what is granted, and what each one changes; a controller that
// asks for none sees the base protocol (the rest of this folder checks that in detail).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/e2e/harness.hpp"

namespace orvane::e2e {
namespace {

json::Object open_with(const json::Value& extensions) {
  return with(open_members(TEST_PLUGIN), "extensions", extensions);
}

const json::Array ALL = {"recoverable_errors", "plugin_info", "state_other_build"};

// A process request of `frames` frames of stereo silence, plus `members`.
std::expected<client::Frame, std::string> process(client::Worker& worker, std::uint64_t id,
                                                  json::Object members = {},
                                                  std::uint32_t frames = 16) {
  members.insert_or_assign("frames", json::Value(std::uint64_t{frames}));
  std::vector<std::uint8_t> payload(std::size_t{frames} * 2 * sizeof(float), 0);
  return worker.request(request(id, "process", std::move(members)), payload);
}

bool ok(const client::Frame& reply) { return member(reply.control, "ok") == json::Value(true); }

TEST(Extensions, GrantedAreListedInTheOrderAskedWithoutRepeats) {
  ScratchDir dir;
  struct Case {
    json::Value asked;
    const char* granted;  // the reply's "extensions"; nullptr: no such member
  };
  const Case cases[] = {
      {json::Array{}, "[]"},
      {json::Array{"state_other_build", "nonsense", "recoverable_errors", "state_other_build"},
       R"(["state_other_build","recoverable_errors"])"},
      {json::Array{"plugin_info", "time_travel"}, R"(["plugin_info"])"},
      {json::Value("plugin_info"), nullptr},
      {json::Array{"plugin_info", std::uint64_t{1}}, nullptr},
      {json::Value(), nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(json::to_string(cases[i].asked));
    auto worker = start_plugin_worker("", case_log(dir, i));
    auto opened = open_plugin(worker, open_with(cases[i].asked));
    ASSERT_TRUE(opened) << opened.error();
    const json::Value& granted = member(*opened, "extensions");
    if (cases[i].granted == nullptr) {
      EXPECT_TRUE(granted.is_null()) << json::to_string(*opened);
      EXPECT_TRUE(member(*opened, "name").is_null()) << json::to_string(*opened);
    } else {
      EXPECT_EQ(json::to_string(granted), cases[i].granted);
    }
    expect_clean_exit(worker);
  }
}

TEST(Extensions, NewOperationsAreUnknownWithoutTheirExtension) {
  ScratchDir dir;
  auto worker = start_plugin_worker("programs=4", case_log(dir, 0));
  ASSERT_TRUE(open_plugin(worker, open_with(json::Array{"recoverable_errors"})));
  auto reply = worker.request(request(2, "select_program", {{"program", std::uint64_t{1}}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(member(reply->control, "error"), json::Value("Unknown VST2 worker operation"));
  EXPECT_EQ(member(reply->control, "recovered"), json::Value(true));
  // New request members are not read either: "accept_other_build" without its extension.
  auto saved = worker.request(request(3, "save_state"));
  ASSERT_TRUE(saved) << saved.error();
  json::Value document = member(member(saved->control, "result"), "state");
  EXPECT_TRUE(member(document, "unique_id").is_null()) << json::to_string(document);
  (*document.if_object())["binary_sha256"] = json::Value(std::string(64, '0'));
  auto loaded = worker.request(
      request(4, "load_state", {{"state", document}, {"accept_other_build", true}}));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(member(loaded->control, "error"),
            json::Value("State is incompatible with this VST2 DLL"));
  expect_clean_exit(worker);
}

TEST(PluginInfo, DescriptionNamesThePluginAndItsPrograms) {
  ScratchDir dir;
  auto worker = start_plugin_worker("programs=3,query_identity", case_log(dir, 0));
  auto opened = open_plugin(worker, open_with(json::Array{"plugin_info"}));
  ASSERT_TRUE(opened) << opened.error();
  json::Object added;
  for (const char* key :
       {"name", "vendor", "product", "vendor_version", "program_names", "program"}) {
    added.emplace(key, member(*opened, key));
  }
  EXPECT_EQ(json::to_string(added),
            R"({"name":"Orvane Test","product":"Test Plug-in","program":0,)"
            R"("program_names":["Program 0","Program 1","Program 2"],"vendor":"Orvane Tests",)"
            R"("vendor_version":1234})");
  expect_clean_exit(worker);
  // The host's own names, asked for from effOpen.
  const auto lines = read_lines(case_log(dir, 0));
  EXPECT_EQ(lines_starting(lines, "host "),
            (std::vector<std::string>{"host 32 1 Orvane", "host 33 1 Orvane VST2 worker",
                                      "host 34 100"}));
}

TEST(PluginInfo, WithoutItTheHostAnswersNoNamesAndThePluginIsNotAsked) {
  ScratchDir dir;
  auto worker = start_plugin_worker("programs=3,query_identity", case_log(dir, 0));
  ASSERT_TRUE(open_plugin(worker, open_members(TEST_PLUGIN)));
  expect_clean_exit(worker);
  const auto lines = read_lines(case_log(dir, 0));
  EXPECT_EQ(lines_starting(lines, "host "),
            (std::vector<std::string>{"host 32 0 ", "host 33 0 ", "host 34 0"}));
  for (const char* opcode : {"dispatch 29 ", "dispatch 45 ", "dispatch 47 ", "dispatch 48 ",
                             "dispatch 49 ", "dispatch 3 "}) {
    EXPECT_TRUE(lines_starting(lines, opcode).empty()) << opcode;
  }
}

TEST(PluginInfo, SelectProgramAnswersWithTheParametersAsTheyNowRead) {
  ScratchDir dir;
  auto worker = start_plugin_worker("programs=3,params=1,program_params", case_log(dir, 0));
  ASSERT_TRUE(open_plugin(worker, open_with(ALL)));
  auto selected = worker.request(request(2, "select_program", {{"program", std::uint64_t{2}}}));
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(
      json::to_string(member(selected->control, "result")),
      R"({"parameters":[{"display":"0.250","id":0,"name":"Param 0","units":"dB","value":0.25}],)"
      R"("program":2})");
  for (const json::Value& bad : {json::Value(std::uint64_t{3}), json::Value(-1.0),
                                 json::Value("1"), json::Value()}) {
    json::Object members;
    if (!bad.is_null()) members.emplace("program", bad);
    auto refused = worker.request(request(3, "select_program", members));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(member(refused->control, "error"), json::Value("Invalid VST2 program"));
  }
  expect_clean_exit(worker);
  EXPECT_EQ(lines_starting(read_lines(case_log(dir, 0)), "dispatch 2 "),
            (std::vector<std::string>{"dispatch 2 0 2 0"}));
}

// One bad request of each kind, each followed by a good block: every refusal names its fault
// and says the worker goes on, and the plug-in sees nothing of it.
TEST(RecoverableErrors, FailedRequestsLeaveThePluginAsItWas) {
  ScratchDir dir;
  auto worker = start_plugin_worker("programs=2", case_log(dir, 0));
  ASSERT_TRUE(open_plugin(worker, open_with(ALL)));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* op;
    json::Object members;
    const char* error;
  };
  const json::Object good_state{{"binary_sha256", std::string(64, '0')},
                                {"kind", "parameters"},
                                {"program", std::uint64_t{1}},
                                {"values", json::Array{0.25, 1.5}},
                                {"version", std::uint64_t{1}}};
  const Case cases[] = {
      {"set_parameter", {{"index", std::uint64_t{2}}, {"value", 0.5}},
       "Invalid VST2 parameter update"},
      {"set_parameter", {{"index", std::uint64_t{0}}, {"value", 1.5}},
       "Invalid VST2 parameter update"},
      {"set_parameter", {{"index", -1.0}, {"value", 0.5}}, "Invalid parameter index"},
      {"process",
       {{"parameters", json::Array{json::Array{std::uint64_t{0}, 0.1},
                                   json::Array{std::uint64_t{9}, 0.2}}}},
       "Invalid VST2 parameter update"},
      {"process",
       {{"parameters", json::Array{json::Array{std::uint64_t{0}, 0.1}}},
        {"midi", json::Array{json::Array{std::uint64_t{16}, std::uint64_t{144},
                                         std::uint64_t{60}, std::uint64_t{100}}}}},
       "Invalid VST2 MIDI event"},
      {"process",
       {{"parameters", json::Array{json::Array{std::uint64_t{0}, 0.1}}},
        {"midi", json::Array{json::Array{std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{60},
                                         std::uint64_t{100}}}}},
       "Invalid VST2 MIDI event"},
      {"process", {{"parameters", json::Array{json::Array{std::uint64_t{0}, 0.1}}}, {"nan", true}},
       "Non-finite input audio"},
      {"load_state", {{"state", good_state}}, "State is incompatible with this VST2 DLL"},
      {"nonsense", {}, "Unknown VST2 worker operation"},
      {"open", open_members(TEST_PLUGIN), "Worker already owns a plug-in"},
  };
  std::uint64_t id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + json::to_string(json::Value(c.members)));
    std::expected<client::Frame, std::string> reply;
    if (std::strcmp(c.op, "process") == 0) {
      json::Object members = c.members;
      const bool with_nan = members.erase("nan") != 0;
      std::vector<float> samples(32, 0.0f);
      if (with_nan) samples[5] = nan;
      std::vector<std::uint8_t> payload(samples.size() * sizeof(float));
      std::memcpy(payload.data(), samples.data(), payload.size());
      members.emplace("frames", std::uint64_t{16});
      reply = worker.request(request(id++, "process", members), payload);
    } else {
      reply = worker.request(request(id++, c.op, c.members));
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(member(reply->control, "error"), json::Value(c.error)) << text_of(*reply);
    EXPECT_EQ(member(reply->control, "recovered"), json::Value(true));
    auto good = process(worker, id++);
    ASSERT_TRUE(good) << good.error();
    EXPECT_TRUE(ok(*good)) << text_of(*good);
  }
  expect_clean_exit(worker);
  const auto lines = read_lines(case_log(dir, 0));
  EXPECT_TRUE(lines_starting(lines, "set ").empty());
  EXPECT_TRUE(lines_starting(lines, "dispatch 2 ").empty());
  EXPECT_TRUE(lines_starting(lines, "dispatch 25 ").empty());
  EXPECT_EQ(lines_starting(lines, "process ").size(), std::size(cases));
}

TEST(RecoverableErrors, FramingErrorsStillEndTheWorker) {
  ScratchDir dir;
  auto worker = start_plugin_worker("", case_log(dir, 0));
  ASSERT_TRUE(open_plugin(worker, open_with(ALL)));
  const std::uint8_t header[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // a control length of 0
  ASSERT_TRUE(worker.send_raw(header));
  auto reply = worker.receive();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(member(reply->control, "error"), json::Value("Invalid VST2 worker message size"));
  EXPECT_TRUE(member(reply->control, "recovered").is_null());
  expect_error_exit(worker, "Invalid VST2 worker message size");
}

TEST(RecoverableErrors, NonFiniteInputCanBeReplacedAndCounted) {
  ScratchDir dir;
  auto worker = start_plugin_worker("params=0", case_log(dir, 0));
  ASSERT_TRUE(open_plugin(worker, open_with(ALL)));
  std::vector<float> samples(8, 0.5f);
  samples[1] = std::numeric_limits<float>::quiet_NaN();
  samples[6] = -std::numeric_limits<float>::infinity();
  std::vector<std::uint8_t> payload(samples.size() * sizeof(float));
  std::memcpy(payload.data(), samples.data(), payload.size());
  auto reply = worker.request(
      request(2, "process", {{"frames", std::uint64_t{4}}, {"non_finite_input", "replace"}}),
      payload);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(member(member(reply->control, "result"), "replaced_samples"),
            json::Value(std::uint64_t{2}));
  std::vector<float> out(8);
  ASSERT_EQ(reply->payload.size(), out.size() * sizeof(float));
  std::memcpy(out.data(), reply->payload.data(), reply->payload.size());
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.5f}));
  auto refused = worker.request(
      request(3, "process", {{"frames", std::uint64_t{4}}, {"non_finite_input", "zero"}}),
      payload);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(member(refused->control, "error"), json::Value("Invalid VST2 non-finite input rule"));
  expect_clean_exit(worker);
}

TEST(StateOtherBuild, ADocumentOfAnotherBuildLoadsOnlyWhenAskedAndMatching) {
  ScratchDir dir;
  auto worker = start_plugin_worker("params=2,programs=2", case_log(dir, 0));
  ASSERT_TRUE(open_plugin(worker, open_with(ALL)));
  ASSERT_TRUE(worker.request(request(2, "set_parameter", {{"index", std::uint64_t{1}},
                                                          {"value", 0.75}})));
  auto saved = worker.request(request(3, "save_state"));
  ASSERT_TRUE(saved) << saved.error();
  json::Value document = member(member(saved->control, "result"), "state");
  EXPECT_EQ(member(document, "unique_id"), json::Value(std::uint64_t{0x4F547374}));
  (*document.if_object())["binary_sha256"] = json::Value(std::string(64, 'a'));
  auto changed = [&](const char* key, json::Value value) {
    json::Value copy = document;
    (*copy.if_object())[key] = std::move(value);
    return copy;
  };
  struct Case {
    json::Value state;
    bool accept;
    bool loads;
  };
  const Case cases[] = {
      {document, false, false},
      {document, true, true},
      {changed("unique_id", std::uint64_t{7}), true, false},
      {changed("unique_id", json::Value()), true, false},
      {changed("values", json::Array{0.5}), true, false},
      {changed("kind", "chunk"), true, false},
  };
  std::uint64_t id = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(json::to_string(c.state) + (c.accept ? " accepted" : ""));
    json::Object members{{"state", c.state}};
    if (c.accept) members.emplace("accept_other_build", true);
    auto reply = worker.request(request(id++, "load_state", members));
    ASSERT_TRUE(reply) << reply.error();
    if (c.loads) {
      EXPECT_TRUE(ok(*reply)) << text_of(*reply);
    } else {
      EXPECT_EQ(member(reply->control, "error"),
                json::Value("State is incompatible with this VST2 DLL"));
    }
  }
  expect_clean_exit(worker);
  EXPECT_EQ(lines_starting(read_lines(case_log(dir, 0)), "set "),
            (std::vector<std::string>{"set 1 0.75", "set 0 0.5", "set 1 0.75"}));
}

// Random bad requests of every kind interleaved with good blocks through one worker: each bad
// one is refused with its text, each good one processed, and the plug-in saw none of the bad.
TEST(RecoverableErrors, AThousandRandomBadRequestsAmongGoodBlocks) {
  ScratchDir dir;
  auto worker = start_plugin_worker("params=3,programs=2", case_log(dir, 0));
  ASSERT_TRUE(open_plugin(worker, open_with(ALL)));
  std::mt19937 random(20261221);
  auto pick = [&](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
  };
  const std::uint32_t frames = 32;
  std::uint64_t id = 2;
  std::size_t good_blocks = 0;
  for (int round = 0; round < 1000; ++round) {
    std::vector<float> samples(frames * 2, 0.25f);
    json::Object members{{"frames", std::uint64_t{frames}}};
    const char* op = "process";
    const char* error = nullptr;
    // A good update first, so that a partly applied request would show in the log.
    json::Array updates{json::Array{std::uint64_t{pick(3)}, 0.5}};
    switch (pick(8)) {
      case 0:
        updates.push_back(json::Array{std::uint64_t{3 + pick(100)}, 0.5});
        error = "Invalid VST2 parameter update";
        break;
      case 1:
        updates.push_back(json::Array{std::uint64_t{pick(3)}, 1.0 + (1 + pick(1000)) / 1000.0});
        error = "Invalid VST2 parameter update";
        break;
      case 2:
        members.emplace("midi", json::Array{json::Array{std::uint64_t{frames + pick(100)},
                                                        std::uint64_t{144}, std::uint64_t{60},
                                                        std::uint64_t{100}}});
        error = "Invalid VST2 MIDI event";
        break;
      case 3:
        members.emplace("midi", json::Array{json::Array{std::uint64_t{0}, std::uint64_t{pick(128)},
                                                        std::uint64_t{128 + pick(100)},
                                                        std::uint64_t{100}}});
        error = "Invalid VST2 MIDI event";
        break;
      case 4:
        samples[pick(frames * 2)] = pick(2) ? std::numeric_limits<float>::quiet_NaN()
                                            : std::numeric_limits<float>::infinity();
        error = "Non-finite input audio";
        break;
      case 5:
        op = "set_parameter";
        members = {{"index", std::uint64_t{3 + pick(10)}}, {"value", 0.5}};
        error = "Invalid VST2 parameter update";
        break;
      case 6:
        op = "load_state";
        members = {{"state", json::Object{{"binary_sha256", std::string(64, 'b')},
                                          {"kind", "parameters"},
                                          {"program", std::uint64_t{0}},
                                          {"values", json::Array{0.1, 0.2, 0.3}},
                                          {"version", std::uint64_t{1}}}}};
        error = "State is incompatible with this VST2 DLL";
        break;
      default:
        updates.clear();  // a good block
        break;
    }
    if (std::strcmp(op, "process") == 0 && !updates.empty()) members.emplace("parameters", updates);
    std::vector<std::uint8_t> payload;
    if (std::strcmp(op, "process") == 0) {
      payload.resize(samples.size() * sizeof(float));
      std::memcpy(payload.data(), samples.data(), payload.size());
    }
    auto reply = worker.request(request(id++, op, members), payload);
    ASSERT_TRUE(reply) << reply.error();
    if (error != nullptr) {
      ASSERT_EQ(member(reply->control, "error"), json::Value(error)) << text_of(*reply);
    } else {
      ASSERT_TRUE(ok(*reply)) << text_of(*reply);
      ++good_blocks;
    }
  }
  EXPECT_GT(good_blocks, 50u);
  expect_clean_exit(worker);
  const auto lines = read_lines(case_log(dir, 0));
  EXPECT_TRUE(lines_starting(lines, "set ").empty());
  EXPECT_TRUE(lines_starting(lines, "dispatch 2 ").empty());
  EXPECT_TRUE(lines_starting(lines, "dispatch 25 ").empty());
  EXPECT_EQ(lines_starting(lines, "process ").size(), good_blocks);
}

}  // namespace
}  // namespace orvane::e2e
