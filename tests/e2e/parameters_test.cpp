// The description that answers "open", and the "parameters" and "set_parameter" requests.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/e2e/harness.hpp"

namespace orvane::e2e {
namespace {

namespace fs = std::filesystem;

TEST(OpenDescription, DefaultPluginIsDescribedExactly) {
  ScratchDir dir;
  auto worker = start_plugin_worker("", case_log(dir, 0));
  auto opened = open_plugin(worker, open_members(TEST_PLUGIN));
  ASSERT_TRUE(opened) << opened.error();
  json::Object description = *opened->if_object();

  const double* startup = member(*opened, "startup_seconds").if_double();
  ASSERT_NE(startup, nullptr) << json::to_string(*opened);
  EXPECT_TRUE(std::isfinite(*startup) && *startup >= 0.0) << *startup;
  EXPECT_EQ(json::to_string(member(*opened, "binary_sha256")), '"' + sha256sum(TEST_PLUGIN) + '"');
  description.erase("startup_seconds");
  description.erase("binary_sha256");
  // Every other member, with its exact representation: sample_rate stays a double.
  EXPECT_EQ(json::to_string(description),
            R"({"architecture":"x86_64","block_size":512,"inputs":2,"is_instrument":false,)"
            R"("latency_frames":0,"native_editor_supported":false,"outputs":2,"parameters":[)"
            R"({"display":"0.500","id":0,"name":"Param 0","units":"dB","value":0.5},)"
            R"({"display":"0.500","id":1,"name":"Param 1","units":"%","value":0.5}],)"
            R"("plugin_version":1,"programs":0,"sample_rate":48000.0,"state_kind":"parameters",)"
            R"("unique_id":1330934644})");
  expect_clean_exit(worker);
}

// The one parameter of a "params=1" plug-in as described.
json::Value single_parameter(json::Value name, json::Value value) {
  return json::Array{json::Object{{"display", "0.500"},
                                  {"id", std::uint64_t{0}},
                                  {"name", std::move(name)},
                                  {"units", "dB"},
                                  {"value", std::move(value)}}};
}

TEST(OpenDescription, ReflectsTheEffectRecordAndParameterTexts) {
  ScratchDir dir;
  struct Case {
    std::string options;
    json::Object expected;  // members of the description
  };
  const json::Value yes(true), no(false);
  const json::Value plain_name("Param 0");
  const std::vector<Case> cases = {
      {"flags=1",
       {{"native_editor_supported", yes}, {"state_kind", "parameters"}, {"is_instrument", no}}},
      {"flags=32",
       {{"native_editor_supported", no}, {"state_kind", "chunk"}, {"is_instrument", no}}},
      {"flags=256",
       {{"native_editor_supported", no}, {"state_kind", "parameters"}, {"is_instrument", yes}}},
      {"flags=0xFFFFFFFF",
       {{"native_editor_supported", yes}, {"state_kind", "chunk"}, {"is_instrument", yes}}},
      {"delay=-5", {{"latency_frames", std::uint64_t{0}}}},
      {"delay=7", {{"latency_frames", std::uint64_t{7}}}},
      // Read from the live record after the start, not copied at the entry point.
      {"delay=7,open_delay=9", {{"latency_frames", std::uint64_t{9}}}},
      {"unique_id=-2,version=-3",
       {{"unique_id", std::int64_t{-2}}, {"plugin_version", std::int64_t{-3}}}},
      {"unique_id=0x7FFFFFFF,version=0x80000000",
       {{"unique_id", std::uint64_t{0x7FFFFFFF}}, {"plugin_version", std::int64_t{INT32_MIN}}}},
      {"programs=7,inputs=1,outputs=1",
       {{"programs", std::uint64_t{7}},
        {"inputs", std::uint64_t{1}},
        {"outputs", std::uint64_t{1}}}},
      {"params=0", {{"parameters", json::Array{}}}},
      {"params=1,getvalue=nan", {{"parameters", single_parameter(plain_name, 0.0)}}},
      {"params=1,getvalue=inf", {{"parameters", single_parameter(plain_name, 0.0)}}},
      {"params=1,getvalue=-inf", {{"parameters", single_parameter(plain_name, 0.0)}}},
      {"params=1,getvalue=1.5", {{"parameters", single_parameter(plain_name, 1.0)}}},
      {"params=1,getvalue=-0.25", {{"parameters", single_parameter(plain_name, 0.0)}}},
      {"params=1,getvalue=0.1",
       {{"parameters", single_parameter(plain_name, 0.10000000149011612)}}},
      {"params=1,names=long", {{"parameters", single_parameter(std::string(256, 'a'), 0.5)}}},
      {"params=1,names=cp1252", {{"parameters", single_parameter("Angle 90\xEF\xBF\xBD", 0.5)}}},
  };
  std::vector<client::Worker> workers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    workers.push_back(start_plugin_worker(cases[i].options, case_log(dir, i)));
    EXPECT_TRUE(workers.back().send(request(1, "open", open_members(TEST_PLUGIN))));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].options);
    auto reply = workers[i].receive();
    ASSERT_TRUE(reply) << reply.error();
    const json::Value& result = member(reply->control, "result");
    json::Object described;
    for (const auto& [key, value] : cases[i].expected) described[key] = member(result, key);
    // Compared as text: the representation (0.0 against 0, signed against unsigned) counts.
    EXPECT_EQ(json::to_string(described), json::to_string(cases[i].expected));
    expect_clean_exit(workers[i]);
  }
}

TEST(Parameters, PluginWithoutParameters) {
  ScratchDir dir;
  auto worker = start_plugin_worker("params=0", case_log(dir, 0));
  auto opened = open_plugin(worker, open_members(TEST_PLUGIN));
  ASSERT_TRUE(opened) << opened.error();
  auto listed = worker.request(request(2, "parameters"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(text_of(*listed), R"({"id":2,"ok":true,"result":{"parameters":[]},"version":1})");
  auto set =
      worker.request(request(3, "set_parameter", {{"index", std::uint64_t{0}}, {"value", 0.5}}));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(text_of(*set),
            R"({"diagnostics":{"architecture":"x86_64"},"error":"Invalid VST2 parameter update",)"
            R"("id":3,"ok":false,"version":1})");
  expect_error_exit(worker, "Invalid VST2 parameter update");
}

json::Value set_request(std::uint64_t id, json::Value index, json::Value value) {
  return request(id, "set_parameter", {{"index", std::move(index)}, {"value", std::move(value)}});
}

TEST(Parameters, SetParameterAnswersWhatThePluginReportsAfterTheWrite) {
  ScratchDir dir;
  const fs::path log = case_log(dir, 0);
  auto worker = start_plugin_worker("", log);
  auto opened = open_plugin(worker, open_members(TEST_PLUGIN));
  ASSERT_TRUE(opened) << opened.error();
  struct Step {
    std::uint64_t index;
    json::Value value;
    std::string read_back;  // as written in the reply
    std::string received;   // as the plug-in's setParameter got it
  };
  const Step steps[] = {
      {0, 0.1, "0.10000000149011612", "set 0 0.100000001"},
      {1, 0.0, "0.0", "set 1 0"},
      {1, -0.0, "-0.0", "set 1 -0"},
      {1, 1.0, "1.0", "set 1 1"},
      {0, std::uint64_t{1}, "1.0", "set 0 1"},
      {0, std::uint64_t{0}, "0.0", "set 0 0"},
  };
  std::uint64_t id = 2;
  for (const Step& step : steps) {
    SCOPED_TRACE(json::to_string(step.value));
    auto reply = worker.request(set_request(id, step.index, step.value));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(text_of(*reply), R"({"id":)" + std::to_string(id) +
                                   R"(,"ok":true,"result":{"value":)" + step.read_back +
                                   R"(},"version":1})");
    EXPECT_EQ(lines_starting(read_lines(log), "set ").back(), step.received);
    ++id;
  }
  auto listed = worker.request(request(id, "parameters"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(
      json::to_string(member(listed->control, "result")),
      R"({"parameters":[{"display":"0.000","id":0,"name":"Param 0","units":"dB","value":0.0},)"
      R"({"display":"1.000","id":1,"name":"Param 1","units":"%","value":1.0}]})");
  expect_clean_exit(worker);
}

TEST(Parameters, QuantisingPluginReportsItsOwnValue) {
  ScratchDir dir;
  auto worker = start_plugin_worker("quantise", case_log(dir, 0));
  auto opened = open_plugin(worker, open_members(TEST_PLUGIN));
  ASSERT_TRUE(opened) << opened.error();
  auto reply = worker.request(set_request(2, std::uint64_t{0}, 0.3));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(text_of(*reply), R"({"id":2,"ok":true,"result":{"value":0.25},"version":1})");
  expect_clean_exit(worker);
}

TEST(Parameters, RefusedUpdatesLeaveThePluginUntouched) {
  ScratchDir dir;
  struct Case {
    std::string options;
    json::Object members;  // of the set_parameter request
    std::string error;
  };
  const std::string update = "Invalid VST2 parameter update";
  const std::string bad_index = "Invalid parameter index";
  const std::string bad_value = "Invalid parameter value";
  const json::Value zero(std::uint64_t{0});
  const std::vector<Case> cases = {
      {"", {{"index", zero}, {"value", 1.0000001}}, update},
      {"", {{"index", zero}, {"value", -0.01}}, update},
      {"", {{"index", zero}, {"value", std::uint64_t{2}}}, update},
      {"", {{"index", zero}, {"value", std::int64_t{-1}}}, update},
      {"", {{"index", std::uint64_t{2}}, {"value", 0.5}}, update},  // == num_params
      {"", {{"index", std::uint64_t{1} << 32}, {"value", 0.5}}, update},
      {"no_setparam", {{"index", zero}, {"value", 0.5}}, update},
      {"", {{"index", 1.5}, {"value", 0.5}}, bad_index},
      {"", {{"index", std::int64_t{-1}}, {"value", 0.5}}, bad_index},
      {"", {{"index", "0"}, {"value", 0.5}}, bad_index},
      {"", {{"index", 0.0}, {"value", 0.5}}, bad_index},
      {"", {{"value", 0.5}}, bad_index},
      {"", {{"index", 1.5}, {"value", true}}, bad_index},  // the index is checked first
      {"", {{"index", zero}, {"value", true}}, bad_value},
      {"", {{"index", zero}, {"value", "0.5"}}, bad_value},
      {"", {{"index", zero}, {"value", nullptr}}, bad_value},
      {"", {{"index", zero}}, bad_value},
  };
  std::vector<client::Worker> workers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    workers.push_back(start_plugin_worker(cases[i].options, case_log(dir, i)));
    EXPECT_TRUE(workers.back().send(request(1, "open", open_members(TEST_PLUGIN))));
    EXPECT_TRUE(workers.back().send(request(2, "set_parameter", cases[i].members)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].options + " " + json::to_string(cases[i].members));
    auto opened = workers[i].receive();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(member(opened->control, "ok"), json::Value(true)) << text_of(*opened);
    auto reply = workers[i].receive();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(text_of(*reply), R"({"diagnostics":{"architecture":"x86_64"},"error":")" +
                                   cases[i].error + R"(","id":2,"ok":false,"version":1})");
    expect_error_exit(workers[i], cases[i].error);
    EXPECT_EQ(lines_starting(read_lines(case_log(dir, i)), "set "), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvane::e2e
