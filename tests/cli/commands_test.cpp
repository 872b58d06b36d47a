// What every orvane-vst2 command shares: help, command-line errors that name the option, the
// worker's refusals in its own words, exit codes; and the params table.
#include "cli_harness.hpp"

namespace orvane::cli_test {
namespace {

TEST(Commands, EveryCommandHasHelp) {
  const std::vector<std::string> commands[] = {
      {},        {"info"},          {"params"},        {"editor"},  {"render"},
      {"state"}, {"state", "save"}, {"state", "load"}, {"validate"}};
  Scratch dir;
  for (std::vector<std::string> args : commands) {
    std::string usage = "Usage: orvane-vst2";
    for (const std::string& word : args) usage += " " + word;
    args.push_back("--help");
    const CliRun run = dir.run(args);
    EXPECT_EQ(run.code, 0) << describe(run);
    EXPECT_NE(run.out.find(usage), std::string::npos) << run.out;
  }
}

TEST(Commands, CommandLineErrorsNameTheOptionAndExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::string dll = GAIN.string();
  const Case cases[] = {
      {{"render", dll}, "orvane-vst2 render: --output is required"},
      {{"render", dll, "-o", "o.wav", "--bits", "12"}, "orvane-vst2 render: --bits: 12 not in"},
      {{"render", dll, "-o", "o.wav", "--bits", "16", "--float"}, "--bits excludes --float"},
      {{"render", dll, "-o", "o.wav", "--block-size", "0"}, "--block-size: Value 0 not in range"},
      {{"render", dll, "-o", "o.wav", "--param", "Gain"}, "--param: Parameter setting"},
      {{"render", dll, "-o", "o.wav", "--param", "Gain=2"}, "--param: "},
      {{"render", dll, "-o", "o.wav", "--length", "soon"}, "--length: Duration \"soon\""},
      {{"render", dll, "-o", "o.wav", "--length", "1", "--tail", "1"}, "--length excludes --tail"},
      {{"render", dll, "-o", "o.wav", "-i", "missing.wav"}, "--input: File does not exist"},
      {{"validate", dll, "--strictness", "11"}, "--strictness: Value 11 not in range 1 to 10"},
      {{"state"}, "orvane-vst2 state: A subcommand is required"},
      {{"info"}, "orvane-vst2 info: plugin is required"},
      {{"nonsense"}, "orvane-vst2: unknown command nonsense"},
  };
  Scratch dir;
  for (const Case& c : cases) {
    const CliRun run = dir.run(c.args);
    EXPECT_EQ(run.code, 2) << describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << "\n" << run.err;
  }
}

TEST(Commands, TheWorkersRefusalIsPrintedInItsOwnWords) {
  Scratch dir;
  const auto text = dir.file("notes.txt", "not a plug-in");
  const auto input = dir.wav("in.wav", {{0.5f}});
  const std::vector<std::string> commands[] = {
      {"info", text.string()},
      {"params", text.string()},
      {"render", text.string(), "-i", input.string(), "-o", (dir / "out.wav").string()},
      {"state", "save", text.string(), "-o", (dir / "state.json").string()},
  };
  for (const auto& args : commands) {
    const CliRun run = dir.run(args);
    EXPECT_EQ(run.code, 1) << describe(run);
    EXPECT_EQ(run.err, "Expected a Windows VST2 DLL\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

TEST(Commands, AWorkerThatCannotStartExitsWithFive) {
  Scratch dir;
  const CliRun run = dir.run({"info", GAIN.string(), "--worker", (dir / "none.exe").string()});
  EXPECT_EQ(run.code, 5) << describe(run);
  EXPECT_NE(run.err.find("worker executable not found: "), std::string::npos) << run.err;
}

TEST(Commands, ParamsListsIndexNameValueDisplayAndUnits) {
  Scratch dir;
  const CliRun run = dir.run({"params", GAIN.string()});
  ASSERT_EQ(run.code, 0) << describe(run);
  EXPECT_EQ(run.out,
            "index  name   value     display  units\n"
            "0      Gain   0.833333  0.0      dB\n"
            "1      Mix    1         100      %\n"
            "2      Phase  0         Normal\n");
  const CliRun as_json = dir.run({"params", SINE.string(), "--json"});
  ASSERT_EQ(as_json.code, 0) << describe(as_json);
  EXPECT_EQ(parse_json(as_json.out),
            parse_json(R"([{"display":"-6.0","index":0,"name":"Volume","units":"dB","value":0.5},
                {"display":"11","index":1,"name":"Attack","units":"ms","value":0.004999999888241291},
                {"display":"201","index":2,"name":"Release","units":"ms",
                 "value":0.10000000149011612}])"));
}

TEST(Commands, GenerateWritesATestSignalAndIsNotListed) {
  Scratch dir;
  const CliRun run = dir.run({"generate", (dir / "sine.wav").string(), "--seconds", "0.5",
                              "--frequency", "1000", "--channels", "1"});
  ASSERT_EQ(run.code, 0) << describe(run);
  const render::Planes planes = read_wav(dir / "sine.wav");
  ASSERT_EQ(planes.size(), 1u);
  ASSERT_EQ(planes[0].size(), 24000u);
  EXPECT_NEAR(planes[0][12], 0.5f, 1e-6f);  // a quarter period of 1 kHz at 48 kHz, at 0.5
  EXPECT_EQ(dir.run({"--help"}).out.find("generate"), std::string::npos);
}

}  // namespace
}  // namespace orvane::cli_test
