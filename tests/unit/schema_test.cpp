// The schema's typed requests and replies: one request type per operation, each naming its
// reply; the replies' exact text; and the process request's decoder, which leaves every check
// that comes after one of the session's own to the session, with its text.
#include "core/schema.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/json.hpp"

namespace orvane::schema {
namespace {

using RequestTypes =
    std::tuple<OpenRequest, CloseRequest, ProcessRequest, ParametersRequest, SetParameterRequest,
               SaveStateRequest, LoadStateRequest, ToggleEditorRequest, HideEditorRequest,
               SelectProgramRequest, PollRequest>;

template <std::size_t... I>
constexpr bool one_request_type_per_operation(std::index_sequence<I...>) {
  // The types in the operation table's order: the i-th type is the i-th operation's.
  return ((std::tuple_element_t<I, RequestTypes>::OPERATION == OPERATIONS[I].operation) && ...);
}
static_assert(std::tuple_size_v<RequestTypes> == OPERATIONS.size());
static_assert(one_request_type_per_operation(std::make_index_sequence<OPERATIONS.size()>()));
static_assert(std::is_same_v<LoadStateRequest::Reply, ParametersRequest::Reply>);
static_assert(std::is_same_v<ProcessRequest::Reply, ProcessReply>);

template <class Reply>
std::string text(Reply reply) {
  return json::to_string(json::Value(std::move(reply).encode()));
}

ParameterInfo parameter(std::uint64_t index, double value) {
  return ParameterInfo{.index = index,
                       .name = "Gain",
                       .units = "dB",
                       .display = "-6.0",
                       .value = value};
}

TEST(SchemaReplies, EncodeExactly) {
  PluginIdentity identity{.name = "Echo",
                          .vendor = "Orvane",
                          .product = "Echo Suite",
                          .vendor_version = -3,
                          .program_names = {"Init", "Wide \"room\""},
                          .program = 1};
  OpenReply opened{.architecture = "x86_64",
                   .binary_sha256 = "ab",
                   .block_size = 512,
                   .inputs = 2,
                   .outputs = 1,
                   .is_instrument = false,
                   .latency_frames = 64,
                   .native_editor_supported = true,
                   .plugin_version = 1100,
                   .programs = 2,
                   .sample_rate = 44100.5,
                   .chunk_state = true,
                   .unique_id = -17,
                   .parameters = {parameter(0, -0.0)},
                   .identity = identity,
                   .startup_seconds = 0.25,
                   .extensions = std::vector<std::string_view>{"plugin_info", "latency"}};
  OpenReply without_programs = opened;
  without_programs.identity->program = std::nullopt;
  without_programs.identity->program_names.clear();
  without_programs.startup_seconds = std::nullopt;
  without_programs.extensions = std::vector<std::string_view>{};
  const std::string description_head =
      R"({"architecture":"x86_64","binary_sha256":"ab","block_size":512,)";
  const std::string parameter_text =
      R"({"display":"-6.0","id":0,"name":"Gain","units":"dB","value":-0.0})";

  struct Case {
    const char* name;
    std::string encoded;
    std::string expected;
  };
  const Case cases[] = {
      {"open with every extension member", text(opened),
       description_head +
           R"("extensions":["plugin_info","latency"],"inputs":2,"is_instrument":false,)"
           R"("latency_frames":64,"name":"Echo","native_editor_supported":true,"outputs":1,)"
           R"("parameters":[)" + parameter_text +
           R"(],"plugin_version":1100,"product":"Echo Suite","program":1,)"
           R"("program_names":["Init","Wide \"room\""],"programs":2,"sample_rate":44100.5,)"
           R"("startup_seconds":0.25,"state_kind":"chunk","unique_id":-17,"vendor":"Orvane",)"
           R"("vendor_version":-3})"},
      {"open without programs, extensions asked but none granted", text(without_programs),
       description_head +
           R"("extensions":[],"inputs":2,"is_instrument":false,"latency_frames":64,)"
           R"("name":"Echo","native_editor_supported":true,"outputs":1,"parameters":[)" +
           parameter_text +
           R"(],"plugin_version":1100,"product":"Echo Suite","program":null,)"
           R"("program_names":[],"programs":2,"sample_rate":44100.5,"state_kind":"chunk",)"
           R"("unique_id":-17,"vendor":"Orvane","vendor_version":-3})"},
      {"parameters", text(ParametersReply{{parameter(3, 0.10000000149011612)}}),
       R"({"parameters":[{"display":"-6.0","id":3,"name":"Gain","units":"dB",)"
       R"("value":0.10000000149011612}]})"},
      {"no parameters", text(ParametersReply{}), R"({"parameters":[]})"},
      {"set_parameter", text(SetParameterReply{0.5}), R"({"value":0.5})"},
      {"set_parameter, not finite", text(SetParameterReply{std::nan("")}), R"({"value":null})"},
      {"save_state", text(SaveStateReply{*json::parse(R"({"kind":"chunk","data":"QQ=="})")}),
       R"({"state":{"data":"QQ==","kind":"chunk"}})"},
      {"editor open", text(EditorReply{.open = true, .error = std::nullopt}),
       R"({"editor_open":true})"},
      {"editor failure", text(EditorReply{.open = false, .error = "no window"}),
       R"({"editor_error":"no window","editor_open":false})"},
      {"select_program", text(SelectProgramReply{2, {parameter(0, 1.0)}}),
       R"({"parameters":[{"display":"-6.0","id":0,"name":"Gain","units":"dB","value":1.0}],)"
       R"("program":2})"},
      {"close and poll", text(EmptyReply{}), "{}"},
      {"diagnostics", json::to_string(json::Value(Diagnostics{"x86_64"}.encode())),
       R"({"architecture":"x86_64"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;
}

TEST(SchemaReplies, ReportsAndProcessAdditionsJoinTheMembers) {
  const ParameterChangeReport changes[] = {
      {.index = 1, .kind = ParameterChangeReport::Kind::begin, .value = 0.5},
      {.index = 1, .kind = ParameterChangeReport::Kind::value, .value = 0.25},
      {.index = 1, .kind = ParameterChangeReport::Kind::end, .value = 0},
  };
  json::Object editor = EditorReply{.open = false, .error = std::nullopt}.encode();
  PluginReports{.latency_frames = 0, .changes = changes, .changes_dropped = 7}.add_to(editor);
  EXPECT_EQ(json::to_string(json::Value(editor)),
            R"({"editor_open":false,"latency_frames":0,"parameter_changes":[)"
            R"({"index":1,"kind":"begin"},{"index":1,"kind":"value","value":0.25},)"
            R"({"index":1,"kind":"end"}],"parameter_changes_dropped":7})");

  json::Object nothing;
  PluginReports{}.add_to(nothing);
  EXPECT_TRUE(nothing.empty());

  const MidiMessage midi[] = {{.delta = 0, .bytes = {144, 60, 100}}, {.delta = 63, .bytes = {128, 60, 0}}};
  ProcessReply block{1e-6, 64, 2, {}};
  ProcessAdditions additions;
  additions.replaced_samples = 3;
  additions.parameter_info.emplace();  // asked for, none came back
  additions.midi_out = midi;
  additions.midi_out_dropped = 2;
  additions.reports.latency_frames = 480;
  block.add(std::move(additions));
  EXPECT_FALSE(block.plain());
  EXPECT_EQ(json::to_string(json::Value(std::move(block).encode())),
            R"({"channels":2,"frames":64,"latency_frames":480,)"
            R"("midi_out":[[0,144,60,100],[63,128,60,0]],"midi_out_dropped":2,)"
            R"("parameter_info":null,"process_seconds":1e-6,"replaced_samples":3})");

  ProcessReply plain{0.5, 64, 2, {}};
  plain.add(ProcessAdditions{});
  EXPECT_TRUE(plain.plain());
}

// The host library reads replies with the same types: what one side encodes, the other decodes,
// and a reply of the wrong shape names its first unusable member.
TEST(SchemaReplies, DecodeWhatTheyEncode) {
  const json::Value parameters(ParametersReply{{parameter(7, 0.5)}}.encode());
  auto read = ParametersReply::decode(parameters);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->parameters.size(), 1u);
  EXPECT_EQ(read->parameters[0].index, 7u);
  EXPECT_EQ(read->parameters[0].display, "-6.0");
  EXPECT_EQ(read->parameters[0].value, 0.5);

  auto editor = EditorReply::decode(json::Value(EditorReply{false, "no window"}.encode()));
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->error, "no window");

  json::Value state(SaveStateReply{*json::parse(R"({"kind":"chunk"})")}.encode());
  auto saved = SaveStateReply::decode(state);
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::to_string(saved->state), R"({"kind":"chunk"})");

  const auto parameters_error = [](const char* text) {
    auto decoded = ParametersReply::decode(*json::parse(text));
    return decoded ? std::string("decoded") : decoded.error();
  };
  const auto editor_error = [](const char* text) {
    auto decoded = EditorReply::decode(*json::parse(text));
    return decoded ? std::string("decoded") : decoded.error();
  };
  EXPECT_EQ(parameters_error(R"({"parameters":{}})"), "result has no parameter list");
  EXPECT_EQ(parameters_error(R"({"parameters":[7]})"), "parameter is not an object");
  EXPECT_EQ(parameters_error(
                R"({"parameters":[{"display":"","id":4294967296,"name":"","units":"","value":0}]})"),
            "parameter has no usable \"id\"");
  EXPECT_EQ(parameters_error(R"({"parameters":[{"display":"","id":1,"name":"","units":""}]})"),
            "parameter has no usable \"value\"");
  EXPECT_EQ(editor_error(R"({"editor_open":1})"), "editor result has no usable \"editor_open\"");
  EXPECT_EQ(editor_error(R"({"editor_error":false,"editor_open":false})"),
            "editor result has no usable \"editor_error\"");
  json::Value no_state = *json::parse("{}");
  EXPECT_EQ(SaveStateReply::decode(no_state).error(), "result has no state document");
}

TEST(SchemaOpenRequest, EncodesWhatItDecodes) {
  const json::Object asked = *json::parse(
      R"({"block_size":512,"extensions":["transport","nonsense","transport","latency"],)"
      R"("offline":true,"plugin":"C:\\a.dll","sample_rate":48000.0})")->if_object();
  const OpenRequest request = OpenRequest::decode(asked);
  EXPECT_EQ(request.extensions.granted_names,
            (std::vector<std::string_view>{"transport", "latency"}));
  EXPECT_TRUE(request.offline);
  EXPECT_EQ(json::to_string(json::Value(request.encode())),
            R"({"block_size":512,"extensions":["transport","latency"],"offline":true,)"
            R"("plugin":"C:\\a.dll","sample_rate":48000.0})");
  // Without transport, "offline" is not read; without "extensions" none is asked for.
  const OpenRequest plain = OpenRequest::decode(
      *json::parse(R"({"block_size":64,"offline":true,"plugin":7,"sample_rate":"x"})")->if_object());
  EXPECT_FALSE(plain.offline);
  EXPECT_FALSE(plain.extensions.asked);
  EXPECT_EQ(plain.plugin, std::nullopt);
  EXPECT_EQ(plain.sample_rate, std::nullopt);
  EXPECT_EQ(json::to_string(json::Value(plain.encode())), R"({"block_size":64})");
}

ProcessRequest decoded(std::string_view text, ExtensionSet granted = {}) {
  ProcessRequest request;
  ProcessRequest::decode(*json::parse(text)->if_object(), granted, request);
  return request;
}

TEST(SchemaProcessRequest, DecodesMembersAndKeepsEachCheckTextForItsPlace) {
  const ProcessRequest malformed =
      decoded(R"({"frames":64.0,"parameters":[[0,0.5],[1,2],[2],[3,0.5]],)"
              R"("midi":[[1,144,60,100],[64,144,60,100],[2,144,60,100]],"transport":[],)"
              R"("non_finite_input":"zero"})");
  EXPECT_EQ(malformed.frames, std::nullopt);
  ASSERT_EQ(malformed.updates.size(), 2u) << "the well-formed ones before the malformed one";
  EXPECT_EQ(malformed.updates[1].value, 2.0) << "the range is the session's check";
  EXPECT_STREQ(malformed.updates_error, text::PARAMETER_UPDATE);
  EXPECT_STREQ(malformed.midi_error, text::MIDI_EVENT) << "no usable frame count: every delta lies past the block";
  // Members of extensions that were not granted are not read at all.
  EXPECT_EQ(malformed.transport_error, nullptr);
  EXPECT_EQ(malformed.non_finite_input_error, nullptr);

  ExtensionSet granted;
  granted.add(Extension::recoverable_errors);
  granted.add(Extension::transport);
  struct Case {
    const char* request;
    const char* ProcessRequest::*member;
    const char* error;
  };
  const Case cases[] = {
      {R"({"frames":4,"parameters":{}})", &ProcessRequest::updates_error, text::PARAMETER_UPDATES},
      {R"({"frames":4,"parameters":[[-1,0.5]]})", &ProcessRequest::updates_error,
       text::PARAMETER_INDEX},
      {R"({"frames":4,"parameters":[[0,"0.5"]]})", &ProcessRequest::updates_error,
       text::PARAMETER_VALUE},
      {R"({"frames":4,"midi":{}})", &ProcessRequest::midi_error, text::MIDI_EVENT_COUNT},
      {R"({"frames":4,"midi":[[4,144,60,100]]})", &ProcessRequest::midi_error, text::MIDI_EVENT},
      {R"({"frames":4,"midi":[[0,127,60,100]]})", &ProcessRequest::midi_error, text::MIDI_EVENT},
      {R"({"frames":4,"midi":[[0,144,128,100]]})", &ProcessRequest::midi_error, text::MIDI_EVENT},
      {R"({"frames":4,"transport":{"tempo":0}})", &ProcessRequest::transport_error,
       text::TRANSPORT},
      {R"({"frames":4,"transport":{"time_signature":[3,6]}})", &ProcessRequest::transport_error,
       text::TRANSPORT},
      {R"({"frames":4,"transport":{"loop":[8,8]}})", &ProcessRequest::transport_error,
       text::TRANSPORT},
      {R"({"frames":4,"non_finite_input":true})", &ProcessRequest::non_finite_input_error,
       text::NON_FINITE_INPUT_RULE},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(decoded(c.request, granted).*c.member, c.error) << c.request;
  }

  std::string many = R"({"frames":4,"midi":[)";
  for (std::size_t i = 0; i <= MAX_MIDI_EVENTS; ++i) many += i == 0 ? "[0,144,1,1]" : ",[0,144,1,1]";
  const ProcessRequest too_many = decoded(many + "]}");
  EXPECT_STREQ(too_many.midi_error, text::MIDI_EVENT_COUNT);
  EXPECT_TRUE(too_many.midi.empty()) << "counted before any event is kept";

  const ProcessRequest good = decoded(
      R"({"frames":4,"parameter_metadata":true,"parameters":[[1,0.5]],"midi":[[3,144,60,100]],)"
      R"("non_finite_input":"replace","transport":{"tempo":90,"loop":null,"playing":true}})",
      granted);
  EXPECT_EQ(good.frames, 4u);
  EXPECT_TRUE(good.parameter_metadata);
  EXPECT_EQ(good.non_finite_input, NonFiniteInput::replace);
  ASSERT_EQ(good.midi.size(), 1u);
  EXPECT_EQ(good.midi[0].delta, 3);
  EXPECT_EQ(good.midi[0].bytes, (std::array<std::uint8_t, 3>{144, 60, 100}));
  ASSERT_TRUE(good.transport);
  EXPECT_EQ(good.transport->tempo, 90.0);
  EXPECT_EQ(good.transport->playing, true);
  EXPECT_TRUE(good.transport->loop_given);
  EXPECT_FALSE(good.transport->loop);
  EXPECT_EQ(good.transport->sample_position, std::nullopt);
}

}  // namespace
}  // namespace orvane::schema
