// "save_state" and "load_state" through the real worker and the test plug-in: which document a
// plug-in yields, the order of the load checks (each failing case in a worker of its own), what
// reaches the plug-in, and round trips into fresh workers.
#include <gtest/gtest.h>

#include <cctype>

#include "codecs/base64.hpp"
#include "tests/e2e/audio_harness.hpp"

namespace orvane::e2e::audio {
namespace {

using Lines = std::vector<std::string>;

constexpr char INCOMPATIBLE[] = "State is incompatible with this VST2 DLL";
constexpr char WRONG_KIND[] = "State representation is incompatible with this VST2 DLL";
constexpr char BAD_DATA[] = "Invalid or oversized VST2 state chunk";
constexpr char BAD_ENCODING[] = "Invalid VST2 state encoding";
constexpr char BAD_SIZE[] = "Invalid VST2 state chunk size";
constexpr char BAD_SCOPE[] = "Invalid VST2 chunk scope";
constexpr char BAD_VALUES[] = "Invalid VST2 parameter state";
constexpr char BAD_PROGRAM[] = "Invalid VST2 program";
constexpr char BAD_VALUE[] = "Invalid VST2 parameter value";
constexpr char BAD_UPDATE[] = "Invalid VST2 parameter update";

std::string encoded(std::span<const std::uint8_t> bytes) {
  std::string text;
  base64::encode_append(bytes.data(), bytes.size(), text);
  return text;
}

std::string chunk_document(const std::string& data, std::string_view extra = R"(,"scope":0)") {
  return R"({"binary_sha256":"$SHA","data":")" + data + R"(","kind":"chunk")" + std::string(extra) +
         R"(,"version":1})";
}

// The calls that change plug-in state.
Lines state_calls(const PluginWorker& plugin) {
  return plugin.calls_starting({"set ", "setchunk", "dispatch 2 ", "dispatch 24 "});
}

TEST(StateSave, ChunkScopeAndFallbacks) {
  ScratchDir scratch;
  struct Case {
    std::string options;
    std::string document;  // with $SHA
    Lines chunk_calls;
  };
  const std::string data100 = encoded(chunk_pattern(100));
  const std::string parameters =
      R"({"binary_sha256":"$SHA","kind":"parameters","program":null,"values":[0.5,0.5],"version":1})";
  const Case cases[] = {
      {"chunk=bank:100",
       R"({"binary_sha256":"$SHA","data":")" + data100 +
           R"(","kind":"chunk","scope":0,"version":1})",
       {"dispatch 23 0 0 0", "getchunk 0 100"}},
      {"chunk=program:100",
       R"({"binary_sha256":"$SHA","data":")" + data100 +
           R"(","kind":"chunk","scope":1,"version":1})",
       {"dispatch 23 0 0 0", "getchunk 0 0", "dispatch 23 1 0 0", "getchunk 1 100"}},
      {"chunk=zero",
       parameters,
       {"dispatch 23 0 0 0", "getchunk 0 0", "dispatch 23 1 0 0", "getchunk 1 0"}},
      {"chunk=bank_oversized",
       parameters,
       {"dispatch 23 0 0 0", "getchunk 0 5000000", "dispatch 23 1 0 0", "getchunk 1 0"}},
      {"", parameters, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    PluginWorker plugin(scratch, c.options);
    const json::Value result = plugin.ok("save_state", "");
    EXPECT_EQ(json::to_string(member(result, "state")), with_sha(c.document, plugin.sha()));
    EXPECT_EQ(plugin.calls_starting({"dispatch 23", "getchunk"}), c.chunk_calls);
  }
}

TEST(StateChunk, LargestChunkSavesAndLoads) {
  ScratchDir scratch;
  constexpr std::size_t LARGEST = 4'194'304;
  const Bytes pattern = chunk_pattern(LARGEST);
  json::Value document;
  {
    PluginWorker saver(scratch, "chunk=bank:4194304");
    document = member(saver.ok("save_state", ""), "state");
    const std::string* data = member(document, "data").if_string();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size(), 5'592'408u);
    EXPECT_TRUE(*data == encoded(pattern));
  }
  PluginWorker loader(scratch, "chunk=bank:1");
  const json::Value result = loader.ok("load_state", "\"state\":" + json::to_string(document));
  EXPECT_EQ(
      json::to_string(result),
      R"({"parameters":[{"display":"0.500","id":0,"name":"Param 0","units":"dB","value":0.5},)"
      R"({"display":"0.500","id":1,"name":"Param 1","units":"%","value":0.5}]})");
  EXPECT_EQ(state_calls(loader),
            (Lines{"dispatch 24 0 4194304 0", "setchunk 4194304 0 " + fnv1a_hex(pattern)}));
}

TEST(StateChunk, DataSizeEncodingAndScope) {
  ScratchDir scratch;
  struct Case {
    std::string document;
    std::string error;
    Lines calls;
  };
  const Bytes one_byte = {'f'};
  const Case cases[] = {
      {chunk_document(encoded(chunk_pattern(4'194'305))), BAD_SIZE, {}},
      {chunk_document(encoded(chunk_pattern(4'194'306))), BAD_SIZE, {}},
      {chunk_document(encoded(chunk_pattern(4'194'307))), BAD_DATA, {}},
      {chunk_document(""), BAD_SIZE, {}},
      {chunk_document("Zg"), BAD_ENCODING, {}},
      {chunk_document("Zm9v\\n"), BAD_ENCODING, {}},
      {chunk_document("Zm9-"), BAD_ENCODING, {}},
      {chunk_document("Zm9_"), BAD_ENCODING, {}},
      {chunk_document("Zh=="), BAD_ENCODING, {}},
      {chunk_document("Zg=="), "", {"dispatch 24 0 1 0", "setchunk 1 0 " + fnv1a_hex(one_byte)}},
      {chunk_document("Zg==", ""),
       "",
       {"dispatch 24 0 1 0", "setchunk 1 0 " + fnv1a_hex(one_byte)}},
      {chunk_document("Zg==", R"(,"scope":1)"),
       "",
       {"dispatch 24 1 1 0", "setchunk 1 1 " + fnv1a_hex(one_byte)}},
      {chunk_document("Zg==", R"(,"scope":true)"), BAD_SCOPE, {}},
      {chunk_document("Zg==", R"(,"scope":1.0)"), BAD_SCOPE, {}},
      {chunk_document("Zg==", R"(,"scope":-1)"), BAD_SCOPE, {}},
      {chunk_document("Zg==", R"(,"scope":2)"), BAD_SCOPE, {}},
      {chunk_document("Zg==", R"(,"scope":null)"), BAD_SCOPE, {}},
      // The data is checked before the scope.
      {chunk_document("Zg", R"(,"scope":2)"), BAD_ENCODING, {}},
      {R"({"binary_sha256":"$SHA","kind":"chunk","version":1})", BAD_DATA, {}},
      {R"({"binary_sha256":"$SHA","data":5,"kind":"chunk","version":1})", BAD_DATA, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document.substr(0, 120));
    PluginWorker plugin(scratch, "chunk=bank:8");
    const std::string members = "\"state\":" + with_sha(c.document, plugin.sha());
    if (c.error.empty()) {
      plugin.ok("load_state", members);
    } else {
      plugin.fails("load_state", members, c.error);
    }
    EXPECT_EQ(state_calls(plugin), c.calls);
  }
}

struct LoadCase {
  std::string options;
  std::string state;  // raw "state" member text with $SHA; empty: no "state" member
  std::string error;  // empty: the load succeeds
  Lines calls;        // state_calls() afterwards
};

// $SHA is the opened DLL's identity, $UPPER its upper-case form, $OTHER another DLL's.
void run_load_cases(std::span<const LoadCase> cases) {
  ScratchDir scratch;
  const std::string other_sha =
      PluginWorker(scratch, "", BLOCK_SIZE, "test_plugin_main_only.dll").sha();
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.options + " " + c.state);
    PluginWorker plugin(scratch, c.options);
    ASSERT_NE(other_sha, plugin.sha());
    std::string upper = plugin.sha();
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string state = with_sha(c.state, plugin.sha());
    for (auto [name, value] : {std::pair{"$UPPER", upper}, std::pair{"$OTHER", other_sha}}) {
      if (auto at = state.find(name); at != std::string::npos) state.replace(at, 6, value);
    }
    const std::string members = c.state.empty() ? "" : "\"state\":" + state;
    if (c.error.empty()) {
      plugin.ok("load_state", members);
    } else {
      plugin.fails("load_state", members, c.error);
    }
    EXPECT_EQ(state_calls(plugin), c.calls);
  }
}

TEST(StateLoad, DocumentIdentityAndKind) {
  const LoadCase cases[] = {
      // Envelope of the document.
      {"",
       R"({"binary_sha256":"$SHA","kind":"parameters","values":[0,0],"version":2})",
       INCOMPATIBLE,
       {}},
      {"",
       R"({"binary_sha256":"$SHA","kind":"parameters","values":[0,0],"version":1.0})",
       INCOMPATIBLE,
       {}},
      {"",
       R"({"binary_sha256":"$SHA","kind":"parameters","values":[0,0],"version":"1"})",
       INCOMPATIBLE,
       {}},
      {"", R"({"binary_sha256":"$SHA","kind":"parameters","values":[0,0]})", INCOMPATIBLE, {}},
      {"",
       R"({"binary_sha256":"$UPPER","kind":"parameters","values":[0,0],"version":1})",
       INCOMPATIBLE,
       {}},
      {"",
       R"({"binary_sha256":"$OTHER","kind":"parameters","values":[0,0],"version":1})",
       INCOMPATIBLE,
       {}},
      {"", R"({"kind":"parameters","values":[0,0],"version":1})", INCOMPATIBLE, {}},
      {"",
       R"([{"binary_sha256":"$SHA","kind":"parameters","values":[0,0],"version":1}])",
       INCOMPATIBLE,
       {}},
      {"", R"("state")", INCOMPATIBLE, {}},
      {"", "", INCOMPATIBLE, {}},
      // Kind.
      {"", R"({"binary_sha256":"$SHA","values":[0,0],"version":1})", WRONG_KIND, {}},
      {"", R"({"binary_sha256":"$SHA","kind":5,"values":[0,0],"version":1})", WRONG_KIND, {}},
      {"",
       R"({"binary_sha256":"$SHA","kind":"Parameters","values":[0,0],"version":1})",
       WRONG_KIND,
       {}},
      {"", R"({"binary_sha256":"$SHA","data":"Zg==","kind":"chunk","version":1})", WRONG_KIND, {}},
      {"chunk=bank:8",
       R"({"binary_sha256":"$SHA","kind":"parameters","values":[0.25,0.75],"version":1})",
       "",
       {"set 0 0.25", "set 1 0.75"}},
  };
  run_load_cases(cases);
}

// A parameter document of the opened DLL with the given members.
std::string parameter_document(std::string_view members) {
  return R"({"binary_sha256":"$SHA","kind":"parameters",)" + std::string(members) +
         R"(,"version":1})";
}

TEST(StateLoad, ProgramAndValuesReachThePluginAsValidated) {
  const LoadCase cases[] = {
      {"", parameter_document(R"("values":[0.5])"), BAD_VALUES, {}},
      {"", parameter_document(R"("values":[0.5,0.5,0.5])"), BAD_VALUES, {}},
      {"", parameter_document(R"("values":{})"), BAD_VALUES, {}},
      {"", parameter_document(R"("program":0)"), BAD_VALUES, {}},
      {"programs=5", parameter_document(R"("program":null,"values":[0,0])"), BAD_PROGRAM, {}},
      {"programs=5", parameter_document(R"("program":5,"values":[0,0])"), BAD_PROGRAM, {}},
      {"programs=5", parameter_document(R"("program":-1,"values":[0,0])"), BAD_PROGRAM, {}},
      {"programs=5", parameter_document(R"("program":2.0,"values":[0,0])"), BAD_PROGRAM, {}},
      {"programs=5", parameter_document(R"("values":[0,0])"), BAD_PROGRAM, {}},
      // The values count is checked before the program, the program before any value.
      {"programs=5", parameter_document(R"("program":9,"values":[0])"), BAD_VALUES, {}},
      {"programs=5",
       parameter_document(R"("program":2,"values":[true,0.5])"),
       BAD_VALUE,
       {"dispatch 2 0 2 0"}},
      {"programs=5",
       parameter_document(R"("program":4,"values":[0,1])"),
       "",
       {"dispatch 2 0 4 0", "set 0 0", "set 1 1"}},
      // Without programs any "program" is ignored.
      {"", parameter_document(R"("program":"x","values":[0,1])"), "", {"set 0 0", "set 1 1"}},
      {"", parameter_document(R"("values":[0.5,1.2])"), BAD_UPDATE, {"set 0 0.5"}},
      {"", parameter_document(R"("values":[0.5,"0.5"])"), BAD_VALUE, {"set 0 0.5"}},
      {"no_setparam", parameter_document(R"("values":[0.5,0.5])"), BAD_UPDATE, {}},
  };
  run_load_cases(cases);
}

TEST(StateDocument, PluginWithoutParametersOrPrograms) {
  ScratchDir scratch;
  PluginWorker plugin(scratch, "params=0");
  auto saved = plugin.send("save_state", "");
  ASSERT_TRUE(saved) << saved.error();
  const std::string document = R"({"binary_sha256":")" + plugin.sha() +
                               R"(","kind":"parameters","program":null,"values":[],"version":1})";
  EXPECT_EQ(text_of(*saved),
            R"({"id":2,"ok":true,"result":{"state":)" + document + R"(},"version":1})");
  auto loaded = plugin.send("load_state", "\"state\":" + document);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(text_of(*loaded), R"({"id":3,"ok":true,"result":{"parameters":[]},"version":1})");
  EXPECT_EQ(plugin.calls(), Lines{});  // neither operation called into the plug-in
}

TEST(StateDocument, SaveLoadSaveGivesTheSameDocument) {
  ScratchDir scratch;
  struct Case {
    std::string options;
    std::string setup;  // members of a load_state that puts the plug-in into a known state
  };
  const Case cases[] = {
      {"params=3,programs=5", R"("state":{"binary_sha256":"$SHA","kind":"parameters","program":3,)"
                              R"("values":[0.1,0.3333333333333333,1e-8],"version":1})"},
      {"chunk=bank:1000", R"("state":{"binary_sha256":"$SHA","data":"AAECAwQFBgcICQ==",)"
                          R"("kind":"chunk","version":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string saved;
    {
      PluginWorker first(scratch, c.options);
      first.ok("load_state", with_sha(c.setup, first.sha()));
      saved = json::to_string(member(first.ok("save_state", ""), "state"));
    }
    PluginWorker second(scratch, c.options);
    second.ok("load_state", "\"state\":" + saved);
    EXPECT_EQ(json::to_string(member(second.ok("save_state", ""), "state")), saved);
    if (c.options.starts_with("params")) {
      // Each value is the float widened exactly.
      EXPECT_NE(saved.find(R"("program":3,"values":[0.10000000149011612,0.3333333432674408,)"),
                std::string::npos)
          << saved;
    }
  }
}

}  // namespace
}  // namespace orvane::e2e::audio
