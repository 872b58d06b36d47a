// The plug-in's names and programs in `info`, `render --program`, and states of another build in
// `state load --accept-other-build`.
#include "cli_harness.hpp"

namespace orvane::cli_test {
namespace {

// Three programs; selecting program p sets every parameter to p / 8, so the test plug-in's
// gain (2 × parameter 0) is p / 4.
const Environment PROGRAMS{{"ORVANE_TEST_PLUGIN", "programs=3,params=1,program_params"}};

TEST(Programs, InfoNamesThePluginAndItsPrograms) {
  Scratch dir;
  CliRun run = dir.run({"info", TEST_PLUGIN.string()}, PROGRAMS);
  ASSERT_EQ(run.code, 0) << describe(run);
  for (const char* line : {"Orvane Test", "Orvane Tests", "Test Plug-in", "1234",
                           "3 (current 0): Program 0, Program 1, Program 2"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  run = dir.run({"info", TEST_PLUGIN.string(), "--json"}, PROGRAMS);
  ASSERT_EQ(run.code, 0) << describe(run);
  const json::Value description = parse_json(run.out);
  EXPECT_EQ(string_of(member(description, "name")), "Orvane Test");
  EXPECT_EQ(json::to_string(member(description, "program_names")),
            R"(["Program 0","Program 1","Program 2"])");
}

TEST(Programs, RenderSelectsAProgramByNumberOrName) {
  Scratch dir;
  const auto input = dir.wav("in.wav", render::Planes(2, std::vector<float>(256, 0.5f)));
  struct Case {
    const char* program;
    int code;
    float sample;  // the output's last sample, when the render succeeds
  };
  for (const Case& c : {Case{"2", 0, 0.25f}, Case{"Program 1", 0, 0.125f}, Case{"3", 1, 0},
                        Case{"Program 9", 1, 0}}) {
    SCOPED_TRACE(c.program);
    const auto output = dir / "out.wav";
    const CliRun run = dir.run({"render", TEST_PLUGIN.string(), "-i", input.string(), "-o",
                                output.string(), "--float", "--program", c.program},
                               PROGRAMS);
    ASSERT_EQ(run.code, c.code) << describe(run);
    if (c.code != 0) {
      EXPECT_NE(run.err.find("--program"), std::string::npos) << run.err;
      continue;
    }
    const render::Planes out = read_wav(output);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].back(), c.sample);
  }
}

TEST(Programs, StateLoadAcceptsAnotherBuildOnlyWhenAsked) {
  Scratch dir;
  const auto state = dir / "state.json";
  ASSERT_EQ(dir.run({"state", "save", TEST_PLUGIN.string(), "-o", state.string()}).code, 0);
  json::Value document = parse_json(read_file(state));
  (*document.if_object())["binary_sha256"] = json::Value(std::string(64, 'c'));
  const auto rebuilt = dir / "rebuilt.json";
  {
    std::ofstream out(rebuilt);
    out << json::to_string(document);
  }
  CliRun run = dir.run({"state", "load", TEST_PLUGIN.string(), rebuilt.string()});
  EXPECT_EQ(run.code, 1) << describe(run);
  EXPECT_EQ(run.err, "State is incompatible with this VST2 DLL\n");
  run = dir.run({"state", "load", TEST_PLUGIN.string(), rebuilt.string(), "--accept-other-build",
                 "--json"});
  ASSERT_EQ(run.code, 0) << describe(run);
  EXPECT_EQ(parse_json(run.out).if_array()->size(), 2u);
}

}  // namespace
}  // namespace orvane::cli_test
