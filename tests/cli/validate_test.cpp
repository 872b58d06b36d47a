// orvane-vst2 validate: the example plug-ins pass; plug-ins that misbehave fail the test that
// meets the fault, with the worker's own account, and no other.
#include "cli_harness.hpp"

namespace orvane::cli_test {
namespace {

// The report's test of that name.
const json::Value& test_named(const json::Value& report, const std::string& name) {
  static const json::Value missing;
  const json::Array* tests = member(report, "tests").if_array();
  if (tests == nullptr) return missing;
  for (const json::Value& test : *tests) {
    if (string_of(member(test, "name")) == name) return test;
  }
  return missing;
}

std::vector<std::string> names_with_status(const json::Value& report, const std::string& status) {
  std::vector<std::string> names;
  const json::Array* tests = member(report, "tests").if_array();
  for (const json::Value& test : tests ? *tests : json::Array{}) {
    if (string_of(member(test, "status")) == status)
      names.push_back(string_of(member(test, "name")));
  }
  return names;
}

struct ExampleCase {
  std::filesystem::path plugin;
  std::vector<std::string> skipped;
};

class ValidateExample : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ValidateExample, Passes) {
  const ExampleCase& c = GetParam();
  Scratch dir;
  const CliRun run =
      dir.run({"validate", c.plugin.string(), "--strictness", "3", "--jobs", "4", "--json"});
  EXPECT_EQ(run.code, 0) << describe(run);
  const json::Value report = parse_json(run.out);
  EXPECT_EQ(member(report, "passed"), json::Value(true));
  EXPECT_EQ(names_with_status(report, "failed"), std::vector<std::string>{});
  EXPECT_EQ(names_with_status(report, "skipped"), c.skipped);
  // describe, 2 rates × 2 block sizes, the nine other tests and the eight that measure.
  EXPECT_EQ(member(report, "tests").if_array()->size(), 1u + 4u + 9u + 8u);
}

// Gain has an editor (shown on DISPLAY, or on an Xvfb of the validator's own); the sine has no
// inputs and no editor.
INSTANTIATE_TEST_SUITE_P(Validate, ValidateExample,
                         ::testing::Values(ExampleCase{GAIN, {"midi timing"}},
                                           ExampleCase{SINE, {"noise", "editor", "latency"}}),
                         [](const auto& info) { return info.param.plugin.stem().string(); });

struct FaultCase {
  const char* what;
  std::filesystem::path plugin;
  Environment environment;
  std::string failing;  // a test that must fail
  std::string passing;  // one that must not
  std::string kind;     // the host library's kind of failure, empty for the validator's own
  std::string note;     // the start of the failing test's note
  // Seconds a request may take: the hang's case waits this long in each test that meets it, and
  // Wine's account of a crash can take longer than a second.
  std::string timeout = "20";
};

class ValidateFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ValidateFault, FailsTheTestThatMeetsIt) {
  const FaultCase& c = GetParam();
  Scratch dir;
  const CliRun run = dir.run({"validate", c.plugin.string(), "--strictness", "1", "--jobs", "4",
                              "--timeout", c.timeout, "--json"},
                             c.environment);
  EXPECT_EQ(run.code, 1) << describe(run);
  const json::Value report = parse_json(run.out);
  EXPECT_EQ(member(report, "passed"), json::Value(false));
  EXPECT_EQ(string_of(member(test_named(report, c.passing), "status")), "passed");
  const json::Value& failing = test_named(report, c.failing);
  EXPECT_EQ(string_of(member(failing, "status")), "failed") << json::to_string(failing);
  EXPECT_TRUE(string_of(member(failing, "note")).starts_with(c.note)) << json::to_string(failing);
  const json::Value& error = member(failing, "error");
  EXPECT_EQ(string_of(member(error, "kind")), c.kind);
  // The worker's standard error comes along: its own line, or Wine's account of the crash.
  if (c.kind == "refused" || c.kind == "worker ended") {
    EXPECT_NE(string_of(member(error, "worker_stderr")), "") << json::to_string(failing);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Validate, ValidateFault,
    ::testing::Values(
        FaultCase{"NonFiniteOutput",
                  TEST_PLUGIN,
                  {{"ORVANE_TEST_PLUGIN", "write=nan"}},
                  "silence",
                  "parameter sweep",
                  "refused",
                  "process refused: Non-finite plug-in audio (worker ended with exit code 1)"},
        FaultCase{"StateChangedByLoading",
                  MISBEHAVING,
                  {{"ORVANE_MISBEHAVING_PLUGIN", "state=drift"}},
                  "state round trip",
                  "silence",
                  "",
                  "the state saved after loading differs from the one loaded: data: "},
        FaultCase{"CrashInProcess",
                  MISBEHAVING,
                  {{"ORVANE_MISBEHAVING_PLUGIN", "crash=process"}},
                  "noise",
                  "open and close",
                  "refused",
                  "process refused: VST2 plug-in crashed with exception 0xC0000005 in "
                  "processReplacing"},
        FaultCase{"HangInProcess",
                  MISBEHAVING,
                  {{"ORVANE_MISBEHAVING_PLUGIN", "hang=process"}},
                  "short blocks",
                  "parameter sweep",
                  "timed out",
                  "process timed out after 2000 ms; worker killed (worker ended with signal 9)",
                  "2"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Validate, TheTableNamesTheFailingTestAndShowsTheWorkersStandardError) {
  Scratch dir;
  const CliRun run = dir.run({"validate", TEST_PLUGIN.string(), "--strictness", "1", "--jobs", "4"},
                             {{"ORVANE_TEST_PLUGIN", "write=nan"}});
  EXPECT_EQ(run.code, 1) << describe(run);
  EXPECT_NE(run.out.find("\nsilence "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("silence: the worker's standard error\n"
                         "    Orvane VST2 worker: Non-finite plug-in audio\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\nsome tests FAILED\n")) << run.out;
}

}  // namespace
}  // namespace orvane::cli_test
