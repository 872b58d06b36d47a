#include "render/automation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::render {
namespace {

TEST(AutomationTest, ReadsLanesByNameAndIndexInEitherUnit) {
  auto seconds = parse_automation(
      R"({"parameters": {"Gain": [[0.0, 0.5], [1.5, 1]], "2": [[0, 0]]}, "time": "seconds"})");
  ASSERT_TRUE(seconds) << seconds.error();
  EXPECT_EQ(seconds->unit, TimeUnit::seconds);
  ASSERT_EQ(seconds->lanes.size(), 2u);
  EXPECT_EQ(seconds->lanes[0].parameter, ParameterRef{2u});
  EXPECT_EQ(seconds->lanes[1].parameter, ParameterRef{std::string("Gain")});
  ASSERT_EQ(seconds->lanes[1].keys.size(), 2u);
  EXPECT_EQ(seconds->lanes[1].keys[1].time, 1.5);
  EXPECT_EQ(seconds->lanes[1].keys[1].value, 1.0);

  auto samples = parse_automation(R"({"time": "samples", "parameters": {"0": [[48000, 0.1]]}})");
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_EQ(samples->unit, TimeUnit::samples);
  EXPECT_EQ(samples->lanes.at(0).keys.at(0).time, 48000);
}

class AutomationErrorTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(AutomationErrorTest, Refuses) {
  auto automation = parse_automation(GetParam().first);
  ASSERT_FALSE(automation);
  EXPECT_EQ(automation.error(), std::string("Automation: ") + GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, AutomationErrorTest,
    ::testing::Values(
        std::pair{"{", "EOF while parsing an object at line 1 column 1"},
        std::pair{R"({"parameter": {}})", "unknown key \"parameter\""},
        std::pair{R"({"time": "frames", "parameters": {}})",
                  "\"time\" must be \"seconds\" or \"samples\""},
        std::pair{R"({"parameters": [["Gain", 0.5]]})", "\"parameters\" must be an object"},
        std::pair{R"({"parameters": {"Gain": []}})",
                  "parameter \"Gain\": needs a non-empty array of key frames"},
        std::pair{R"({"parameters": {"Gain": [[0, 1.01]]}})",
                  "parameter \"Gain\": key frame 0: a value must be a number from 0 to 1"},
        std::pair{R"({"parameters": {"Gain": [[0, "1"]]}})",
                  "parameter \"Gain\": key frame 0: a value must be a number from 0 to 1"},
        std::pair{R"({"parameters": {"Gain": [[0, 0], [2, 1], [1, 0]]}})",
                  "parameter \"Gain\": key frame 2 lies before the one ahead of it"},
        std::pair{
            R"({"parameters": {"Gain": [[-0.5, 0]]}})",
            "parameter \"Gain\": key frame 0: a time in seconds must be a non-negative number"},
        std::pair{R"({"time": "samples", "parameters": {"Gain": [[0.5, 0]]}})",
                  "parameter \"Gain\": key frame 0: a time in samples must be a non-negative "
                  "integer"},
        std::pair{R"({"parameters": {"Gain": [[0, 0, 0]]}})",
                  "parameter \"Gain\": key frame 0: a key frame must be [TIME, VALUE]"}));

TEST(AutomationTest, InterpolatesLinearlyAndHoldsOutsideTheKeys) {
  const ResolvedLane lane{0, {{100, 0.2}, {200, 0.6}, {200, 0.9}, {400, 0.1}}};
  const struct {
    double sample;
    double value;
  } cases[] = {{0, 0.2},     {100, 0.2}, {150, 0.4},
               {199, 0.596}, {200, 0.9},  // two keys at one time: the later holds from there
               {300, 0.5},   {400, 0.1}, {1e9, 0.1}};
  for (const auto& c : cases) EXPECT_NEAR(lane.value_at(c.sample), c.value, 1e-12) << c.sample;
  EXPECT_EQ(ResolvedLane({3, {{50, 0.7}}}).value_at(0), 0.7);
}

struct SettingCase {
  const char* text;
  ParameterRef parameter;
  double value;
};

TEST(ParameterSettingTest, SplitsAtTheLastEqualsSign) {
  const SettingCase cases[] = {{"Gain=0.5", {std::string("Gain")}, 0.5},
                               {"3=1", {3u}, 1.0},
                               {"007=0", {7u}, 0.0},
                               {"a=b=0.25", {std::string("a=b")}, 0.25},
                               {"Cut off=1e-1", {std::string("Cut off")}, 0.1},
                               {"-1=0.5", {std::string("-1")}, 0.5}};
  for (const auto& c : cases) {
    auto setting = parse_parameter_setting(c.text);
    ASSERT_TRUE(setting) << c.text << ": " << setting.error();
    EXPECT_EQ(setting->parameter, c.parameter) << c.text;
    EXPECT_EQ(setting->value, c.value) << c.text;
  }
  for (const char* bad :
       {"Gain", "=0.5", "Gain=", "Gain=1.5", "Gain=-0.1", "Gain=nan", "Gain=0.5x", "Gain= 0.5"}) {
    auto setting = parse_parameter_setting(bad);
    EXPECT_FALSE(setting) << bad;
  }
}

const ParameterResolver NAMES = resolver_from_names({"Gain", "Mix", "Mix", "2"});

TEST(ResolveParametersTest, ResolvesNamesAndIndicesAndConvertsSecondsToSamples) {
  const std::vector<ParameterSetting> settings{{{std::string("Gain")}, 0.1}, {{2u}, 0.3}};
  auto automation = parse_automation(R"({"parameters": {"3": [[0.5, 1]]}})");
  ASSERT_TRUE(automation);
  auto resolved = resolve_parameters(settings, *automation, 48000, NAMES);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->fixed, (std::vector<ParameterUpdate>{{0, 0.1}, {2, 0.3}}));
  ASSERT_EQ(resolved->lanes.size(), 1u);
  EXPECT_EQ(resolved->lanes[0].index, 3u);
  EXPECT_EQ(resolved->lanes[0].keys[0].time, 24000);
}

TEST(ResolveParametersTest, RefusesUnknownAmbiguousAndRepeatedParameters) {
  const struct {
    std::vector<ParameterSetting> settings;
    const char* automation;
    const char* error;
  } cases[] = {
      {{{{4u}, 0}},
       R"({"parameters": {}})",
       "Parameter 4 does not exist: the plug-in has 4 parameters"},
      {{{{std::string("Drive")}, 0}},
       R"({"parameters": {}})",
       "The plug-in has no parameter named \"Drive\""},
      {{{{std::string("Mix")}, 0}},
       R"({"parameters": {}})",
       "Parameter name \"Mix\" is ambiguous: parameters 1, 2 have it; name one by its index"},
      {{{{0u}, 0}, {{0u}, 1}}, R"({"parameters": {}})", "Parameter 0 is given twice (also as 0)"},
      {{{{std::string("Gain")}, 0}},
       R"({"parameters": {"0": [[0, 1]]}})",
       "Parameter 0 is given twice (also as \"Gain\")"},
  };
  for (const auto& c : cases) {
    auto automation = parse_automation(c.automation);
    ASSERT_TRUE(automation);
    auto resolved = resolve_parameters(c.settings, *automation, 48000, NAMES);
    ASSERT_FALSE(resolved) << c.error;
    EXPECT_EQ(resolved.error(), c.error);
  }
}

}  // namespace
}  // namespace orvane::render

namespace orvane::render {
namespace {

TEST(ResolveParametersTest, NamesMatchLetterCaseAsideWhenUnambiguousAndUnknownOnesGetTheClosest) {
  const auto resolve = resolver_from_names({"Gain", "Mix", "mix", "Feedback", "Feedback Tone"});
  const struct {
    const char* name;
    std::expected<std::uint32_t, std::string> result;
  } cases[] = {
      {"gain", 0u},
      {"FEEDBACK", 3u},
      {"MIX", std::unexpected("The plug-in has no parameter named \"MIX\"; the closest: \"Mix\" "
                              "(1), \"mix\" (2)")},
      {"Feedbak", std::unexpected("The plug-in has no parameter named \"Feedbak\"; the closest: "
                                  "\"Feedback\" (3)")},
      {"tone", std::unexpected("The plug-in has no parameter named \"tone\"; the closest: "
                               "\"Feedback Tone\" (4)")},
      {"Drive", std::unexpected("The plug-in has no parameter named \"Drive\"")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(ParameterRef::from_text(c.name)), c.result) << c.name;
  }
}

}  // namespace
}  // namespace orvane::render
