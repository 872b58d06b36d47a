// orvane-vst2 state save / load, and the state options of render.
#include <cmath>

#include "cli_harness.hpp"

namespace orvane::cli_test {
namespace {

// The normalised value of parameter `index` in a parameter-kind state document.
double saved_value(const json::Value& document, std::size_t index) {
  const json::Array* values = member(document, "values").if_array();
  if (values == nullptr || index >= values->size()) return -1;
  return (*values)[index].number().value_or(-1);
}

TEST(State, SavedSettingsComeBackInAFreshWorkerAndInARender) {
  Scratch dir;
  const auto state = dir / "gain.json";
  CliRun run = dir.run({"state", "save", GAIN.string(), "--param", "Gain=0.25", "--param",
                        "Phase=1", "-o", state.string()});
  ASSERT_EQ(run.code, 0) << describe(run);
  EXPECT_EQ(run.out, "wrote " + state.string() + "\n");
  const json::Value document = parse_json(read_file(state));
  EXPECT_EQ(saved_value(document, 0), 0.25);
  EXPECT_EQ(saved_value(document, 2), 1.0);

  run = dir.run({"state", "load", GAIN.string(), state.string(), "--json"});
  ASSERT_EQ(run.code, 0) << describe(run);
  const json::Value loaded = parse_json(run.out);
  const json::Array* parameters = loaded.if_array();
  ASSERT_TRUE(parameters && parameters->size() == 3) << run.out;
  EXPECT_EQ(member((*parameters)[0], "value"), json::Value(0.25));
  EXPECT_EQ(string_of(member((*parameters)[0], "display")), "-42.0");
  EXPECT_EQ(string_of(member((*parameters)[2], "display")), "Inverted");

  // Loaded before the render: -42 dB and inverted, once the first block's ramp is over.
  const auto input = dir.wav("in.wav", render::Planes(2, std::vector<float>(2048, 0.5f)));
  run = dir.run({"render", GAIN.string(), "-i", input.string(), "-o", (dir / "out.wav").string(),
                 "--state", state.string(), "--save-state", (dir / "after.json").string()});
  ASSERT_EQ(run.code, 0) << describe(run);
  const render::Planes out = read_wav(dir / "out.wav");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].back(), -0.5f * std::pow(10.0f, -42.0f / 20.0f), 1e-7f);
  EXPECT_EQ(parse_json(read_file(dir / "after.json")), document);
}

TEST(State, ADocumentOfAnotherPluginIsRefusedWithTheWorkersText) {
  Scratch dir;
  const auto state = dir / "gain.json";
  ASSERT_EQ(dir.run({"state", "save", GAIN.string(), "-o", state.string()}).code, 0);
  const CliRun run = dir.run({"state", "load", SINE.string(), state.string()});
  EXPECT_EQ(run.code, 1) << describe(run);
  EXPECT_EQ(run.err, "State is incompatible with this VST2 DLL\n");
  EXPECT_EQ(run.out, "");
}

TEST(State, RenderSavesTheStateTheRenderLeft) {
  Scratch dir;
  const auto input = dir.wav("in.wav", render::Planes(2, std::vector<float>(100)));
  const CliRun run =
      dir.run({"render", GAIN.string(), "-i", input.string(), "-o", (dir / "out.wav").string(),
               "--param", "Mix=0.75", "--save-state", (dir / "after.json").string()});
  ASSERT_EQ(run.code, 0) << describe(run);
  EXPECT_EQ(saved_value(parse_json(read_file(dir / "after.json")), 1), 0.75);
}

}  // namespace
}  // namespace orvane::cli_test
