// Presets through the program: state save in every format, state load and render --preset by
// the file's content, and a render from each file equal sample for sample to the render with the
// settings themselves.
#include "cli_harness.hpp"
#include "shared_plugins.hpp"

namespace orvane::cli_test {
namespace {

struct RoundTrip {
  const char* dll;
  std::vector<std::string> params;  // the settings saved, and given to the reference render
};

class PresetRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(PresetRoundTrip, EveryFormatRendersTheSameSamples) {
  ORVANE_NEED_SHARED_PLUGINS();
  const RoundTrip& c = GetParam();
  const std::string plugin = shared_plugin(c.dll).string();
  Scratch dir;
  render::Planes noise(2, std::vector<float>(24000));
  std::uint32_t x = 12345;
  for (auto& plane : noise)
    for (float& s : plane) s = static_cast<float>((x = x * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
  const auto input = dir.wav("in.wav", noise);
  std::vector<std::string> settings;
  for (const std::string& p : c.params) settings.insert(settings.end(), {"--param", p});

  auto reference_args = std::vector<std::string>{"render", plugin, "-i", input.string(), "-o",
                                                 (dir / "reference.wav").string(), "-q"};
  reference_args.insert(reference_args.end(), settings.begin(), settings.end());
  const CliRun reference = dir.run(reference_args);
  ASSERT_EQ(reference.code, 0) << describe(reference);
  const render::Planes expected = read_wav(dir / "reference.wav");

  for (const std::string format : {"fxp", "fxb", "json"}) {
    // Saved under a neutral name: the render finds the kind by the content.
    const std::string state = (dir / ("state-" + format + ".preset")).string();
    auto save_args = std::vector<std::string>{"state", "save", plugin, "-o", state, "--format", format};
    save_args.insert(save_args.end(), settings.begin(), settings.end());
    const CliRun saved = dir.run(save_args);
    ASSERT_EQ(saved.code, 0) << describe(saved);
    const std::string bytes = read_file(state);
    EXPECT_EQ(bytes.starts_with("CcnK"), format != "json") << format;
    if (format == "fxp") EXPECT_TRUE(bytes.substr(8, 4) == "FxCk" || bytes.substr(8, 4) == "FPCh");
    if (format == "fxb") EXPECT_TRUE(bytes.substr(8, 4) == "FxBk" || bytes.substr(8, 4) == "FBCh");

    const auto output = dir / ("out-" + format + ".wav");
    const CliRun rendered = dir.run({"render", plugin, "-i", input.string(), "-o",
                                     output.string(), "-q", "--preset", state});
    ASSERT_EQ(rendered.code, 0) << describe(rendered);
    EXPECT_EQ(read_wav(output), expected) << format;

    const CliRun loaded = dir.run({"state", "load", plugin, state, "--json"});
    EXPECT_EQ(loaded.code, 0) << describe(loaded);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Presets, PresetRoundTrip,
    ::testing::Values(RoundTrip{"d_parameters-vst.dll", {"0=1", "2=1", "5=1"}},
                      RoundTrip{"MVerb-vst.dll", {"0=0.2", "1=0.7", "3=0.35", "8=0.9"}},
                      RoundTrip{"d_states-noui-vst.dll", {}}),
    [](const auto& info) {
      std::string name = info.param.dll;
      return name.substr(0, name.find('-')).substr(name.starts_with("d_") ? 2 : 0);
    });

TEST(Presets, APresetOfAnotherPluginIsRefusedWithBothIdsUnlessIgnored) {
  ORVANE_NEED_SHARED_PLUGINS();
  Scratch dir;
  const std::string preset = (dir / "mverb.fxp").string();
  ASSERT_EQ(dir.run({"state", "save", shared_plugin("MVerb-vst.dll").string(), "-o", preset}).code, 0);
  const CliRun refused = dir.run({"state", "load", shared_plugin("3BandEQ-vst.dll").string(), preset});
  EXPECT_EQ(refused.code, 1) << describe(refused);
  EXPECT_NE(refused.err.find("unique ID 'MVrb' (1297511010), and this plug-in's unique ID is"),
            std::string::npos)
      << refused.err;
  // 3BandEQ has 6 parameters, MVerb's preset 9: ignoring the ID still leaves a preset that
  // does not fit, refused before anything reaches the plug-in.
  const CliRun ignored =
      dir.run({"state", "load", shared_plugin("3BandEQ-vst.dll").string(), preset, "--ignore-id"});
  EXPECT_EQ(ignored.code, 1);
  EXPECT_NE(ignored.err.find("9 parameter values and the plug-in 6 parameters"), std::string::npos)
      << ignored.err;
}

TEST(Presets, ABankFileLoadsIntoOurOwnPluginAndABrokenOneIsRefused) {
  Scratch dir;
  const std::string bank = (dir / "filter.fxb").string();
  const std::string filter = (WINDOWS_BUILD / "tests/plugins/measured_filter.dll").string();
  const CliRun saved = dir.run({"state", "save", filter, "-o", bank, "--param", "Cutoff=0.25"});
  ASSERT_EQ(saved.code, 0) << describe(saved);
  const CliRun loaded = dir.run({"state", "load", filter, bank, "--json"});
  ASSERT_EQ(loaded.code, 0) << describe(loaded);
  const json::Value parameters = parse_json(loaded.out);
  EXPECT_EQ(member(parameters.if_array()->front(), "value"), json::Value(0.25));

  std::string cut = read_file(bank);
  cut.resize(cut.size() - 2);
  const CliRun broken = dir.run({"state", "load", filter, dir.file("cut.fxb", cut).string()});
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.err.find("cut.fxb: program 0 of the bank: the preset file ends inside its 1 "
                            "parameter values"),
            std::string::npos)
      << broken.err;
}

}  // namespace
}  // namespace orvane::cli_test
