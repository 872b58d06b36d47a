// orvane-vst2 validate's measuring tests: each fault plug-in fails the test that measures its
// fault, with the figure; the plug-in without faults and the shared plug-ins pass; a folder at
// once with JUnit and JSON reports and the summary.
#include "cli_harness.hpp"
#include "shared_plugins.hpp"

namespace orvane::cli_test {
namespace {

const std::filesystem::path MEASURED = WINDOWS_BUILD / "tests/plugins";

const std::vector<std::string> MEASURING = {"midi timing", "latency", "determinism", "denormals",
                                            "tail", "rates and block sizes", "damaged states",
                                            "cpu per block"};

std::vector<std::string> only(const std::vector<std::string>& tests) {
  std::vector<std::string> args;
  for (const std::string& t : tests) args.insert(args.end(), {"--test", t});
  return args;
}

const json::Value& test_in(const json::Value& report, const std::string& name) {
  static const json::Value missing;
  for (const json::Value& test : *member(report, "tests").if_array()) {
    if (string_of(member(test, "name")) == name) return test;
  }
  return missing;
}

struct Fault {
  const char* dll;
  std::string test;
  std::string note;  // the start of the failing test's note
};

class MeasuredFault : public ::testing::TestWithParam<Fault> {};

TEST_P(MeasuredFault, FailsTheTestThatMeasuresIt) {
  const Fault& c = GetParam();
  Scratch dir;
  auto args = std::vector<std::string>{"validate", (MEASURED / c.dll).string(), "--json", "--jobs", "4"};
  auto tests = only({c.test, "damaged states"});
  args.insert(args.end(), tests.begin(), tests.end());
  const CliRun run = dir.run(args);
  EXPECT_EQ(run.code, 1) << describe(run);
  const json::Value report = parse_json(run.out);
  const json::Value& failing = test_in(report, c.test);
  EXPECT_EQ(string_of(member(failing, "status")), "failed") << json::to_string(failing);
  EXPECT_TRUE(string_of(member(failing, "note")).starts_with(c.note)) << json::to_string(failing);
  EXPECT_EQ(string_of(member(test_in(report, "damaged states"), "status")), "passed");
}

INSTANTIATE_TEST_SUITE_P(
    Validate, MeasuredFault,
    ::testing::Values(
        Fault{"measured_late_notes.dll", "midi timing",
              "a note at frame 24300 (frame 236 of a block of 512) sounds at frame 24064, 236 "
              "frames earlier than the same note at the start of a block (frame 24300)"},
        Fault{"measured_drifting.dll", "determinism",
              "the output after its state was loaded in a fresh worker differs by up to 0.00"},
        Fault{"measured_denormal.dll", "denormals",
              "a decayed tail makes silence slow (subnormal numbers): "},
        Fault{"measured_latency.dll", "latency",
              "reports a latency of 100 frames, measured 64 frames from an impulse (36 frames "
              "less)"}),
    [](const auto& info) {
      std::string name = info.param.dll;
      return name.substr(9, name.find('.') - 9);
    });

TEST(ValidateMeasures, APluginWithoutFaultsPassesThemAll) {
  Scratch dir;
  auto args = std::vector<std::string>{"validate", (MEASURED / "measured_filter.dll").string(), "--json", "--jobs", "4"};
  auto tests = only(MEASURING);
  args.insert(args.end(), tests.begin(), tests.end());
  const CliRun run = dir.run(args);
  EXPECT_EQ(run.code, 0) << describe(run);
  const json::Value report = parse_json(run.out);
  ASSERT_EQ(member(report, "tests").if_array()->size(), 1 + MEASURING.size());
  EXPECT_EQ(string_of(member(test_in(report, "midi timing"), "status")), "skipped");
  EXPECT_TRUE(string_of(member(test_in(report, "latency"), "note"))
                  .starts_with("reports 0 frames, measured 0 frames from an impulse"));
}

// Every shared plug-in the worker opens passes every measuring test but one: d_sendNote starts
// its notes where their block starts, as the fault plug-in does.
TEST(ValidateMeasures, TheSharedPluginsAtOnceWithReportsAndASummary) {
  ORVANE_NEED_SHARED_PLUGINS();
  Scratch dir;
  const auto junit = dir / "report.xml", report_file = dir / "report.json";
  auto args = std::vector<std::string>{"validate", SHARED_PLUGINS.string(), "--strictness", "2",
                                       "--junit", junit.string(), "--json", report_file.string()};
  auto tests = only(MEASURING);
  args.insert(args.end(), tests.begin(), tests.end());
  const CliRun run = dir.run(args);
  EXPECT_EQ(run.code, 1) << describe(run);
  const json::Value report = parse_json(read_file(report_file));
  const json::Array& plugins = *member(report, "plugins").if_array();
  ASSERT_EQ(plugins.size(), 12u);
  std::size_t measured = 0;
  for (const json::Value& plugin : plugins) {
    const std::string name = std::filesystem::path(string_of(member(plugin, "plugin"))).filename();
    if (string_of(member(test_in(plugin, "describe"), "status")) != "passed") continue;  // not opened
    for (const std::string& test : MEASURING) {
      const json::Value& result = test_in(plugin, test);
      const std::string status = string_of(member(result, "status"));
      if (name == "d_sendNote-noui-vst.dll" && test == "midi timing") {
        EXPECT_EQ(status, "failed");
        EXPECT_TRUE(string_of(member(result, "note"))
                        .starts_with("a note at frame 24300 (frame 236 of a block of 512) sounds "
                                     "at frame 24065"))
            << json::to_string(result);
        continue;
      }
      EXPECT_NE(status, "failed") << name << ": " << json::to_string(result);
      if (status == "passed") ++measured;
    }
  }
  EXPECT_GT(measured, 50u);
  const std::string xml = read_file(junit);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites ")) << xml;
  EXPECT_NE(xml.find("<testsuite name=\"Nekobi-vst.dll\" tests=\"9\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase name=\"midi timing\" classname=\"d_sendNote-noui-vst.dll\""),
            std::string::npos);
  EXPECT_NE(xml.find("<failure message=\"a note at frame 24300"), std::string::npos);
  // The table for people ends with the summary.
  EXPECT_NE(run.out.find("summary: 12 plug-ins, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nd_sendNote-noui-vst.dll  "), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\nsome tests FAILED\n"));
}

TEST(ValidateMeasures, TestAndSkipChooseTestsByName) {
  Scratch dir;
  const CliRun chosen = dir.run({"validate", GAIN.string(), "--json", "--test", "open", "--skip",
                                 "open 48000 Hz, 512 frames", "--test", "tail", "--strictness", "3"});
  EXPECT_EQ(chosen.code, 0) << describe(chosen);
  std::vector<std::string> names;
  const json::Value report = parse_json(chosen.out);
  for (const json::Value& test : *member(report, "tests").if_array())
    names.push_back(string_of(member(test, "name")));
  EXPECT_EQ(names, (std::vector<std::string>{"describe", "open 44100 Hz, 64 frames",
                                             "open 44100 Hz, 512 frames", "open 48000 Hz, 64 frames",
                                             "open and close", "tail"}));
  const CliRun unknown = dir.run({"validate", GAIN.string(), "--test", "speed"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("no test is named \"speed\"; the tests: describe, open "),
            std::string::npos)
      << unknown.err;
}

}  // namespace
}  // namespace orvane::cli_test
