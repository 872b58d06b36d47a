// orvane-vst2 analyze: the figures of plug-ins whose answers are known, the report's files, and
// the page as headless Chromium shows it (its screenshot is kept in the build's test-output
// folder).
#include <cmath>
#include <complex>
#include <cstdio>
#include <iostream>

#include "cli_harness.hpp"
#include "shared_plugins.hpp"

namespace orvane::cli_test {
namespace {

const std::filesystem::path FILTER = WINDOWS_BUILD / "tests/plugins/measured_filter.dll";

double number(const json::Value& value) {
  if (const double* d = value.if_double()) return *d;
  if (const std::int64_t* s = value.if_signed()) return static_cast<double>(*s);
  if (const std::uint64_t* u = value.if_unsigned()) return static_cast<double>(*u);
  ADD_FAILURE() << "not a number: " << json::to_string(value);
  return NAN;
}

std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

json::Value analyze(const Scratch& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "analyze");
  args.insert(args.end(), {"-o", (dir / "report").string()});
  const CliRun run = dir.run(args);
  EXPECT_EQ(run.code, 0) << describe(run);
  return parse_json(read_file(dir / "report/report.json"));
}

const json::Object& first_output(const json::Value& report, const char* what) {
  static const json::Object none;
  const json::Array* channels = member(member(report, "frequency_response"), "channels").if_array();
  const json::Object* first = channels && !channels->empty() ? channels->front().if_object() : nullptr;
  const json::Value* figures = first ? json::find(*first, what) : nullptr;
  return figures && figures->if_object() ? *figures->if_object() : none;
}

TEST(Analyze, TheExampleGainAtHalfAmplitudeIsMinusSixDecibelsFlatWithZeroPhase) {
  Scratch dir;
  // 0.749714 of the range -60 … +12 dB is -6.0206 dB, an amplitude of 0.5.
  const json::Value report = analyze(dir, {GAIN.string(), "--param", "Gain=0.749714"});
  const json::Object& magnitude = first_output(report, "magnitude_db");
  const json::Object& phase = first_output(report, "phase_degrees");
  ASSERT_EQ(magnitude.size(), 10u);
  for (const auto& [frequency, value] : magnitude) {
    EXPECT_NEAR(number(value), -6.0206, 0.001) << frequency << " Hz";
    EXPECT_NEAR(number(*json::find(phase, frequency)), 0.0, 0.001) << frequency << " Hz";
  }
  EXPECT_EQ(number(member(member(report, "latency"), "measured_frames")), 0);
  for (const json::Value& tone : *member(report, "distortion").if_array()) {
    EXPECT_NEAR(number(member(tone, "gain_db")), -6.0206, 0.001) << json::to_string(tone);
    EXPECT_LT(number(member(tone, "thd_n_db")), -120) << json::to_string(tone);
  }
  for (const char* plot : {"frequency_response.png", "impulse_response.png", "distortion.png", "latency.png"}) {
    EXPECT_TRUE(read_file(dir / ("report/" + std::string(plot))).starts_with("\x89PNG\r\n")) << plot;
    EXPECT_NE(read_file(dir / "report/report.html").find(std::string("src=\"") + plot), std::string::npos);
  }
}

TEST(Analyze, AKnownFilterMatchesItsAnalyticResponse) {
  Scratch dir;
  const json::Value report = analyze(dir, {FILTER.string(), "--param", "Cutoff=0.4"});
  // y[n] = (1 - a) x[n] + a y[n-1], a = exp(-2 pi fc / fs), fc = 20 Hz * 1000^0.4.
  const double a = std::exp(-2 * M_PI * 20 * std::pow(1000.0, double(0.4f)) / 48000);
  const json::Object& magnitude = first_output(report, "magnitude_db");
  const json::Object& phase = first_output(report, "phase_degrees");
  ASSERT_EQ(magnitude.size(), 10u);
  for (const auto& [frequency, value] : magnitude) {
    const double w = 2 * M_PI * std::stod(frequency) / 48000;
    const std::complex<double> h = (1 - a) / (1.0 - a * std::polar(1.0, -w));
    EXPECT_NEAR(number(value), 20 * std::log10(std::abs(h)), 0.1) << frequency << " Hz";
    EXPECT_NEAR(number(*json::find(phase, frequency)), std::arg(h) * 180 / M_PI, 0.5) << frequency;
  }
}

TEST(Analyze, ZaMaximX2sLatencyIsMeasuredThoughItReportsNoneWhenOpened) {
  ORVANE_NEED_SHARED_PLUGINS();
  Scratch dir;
  const json::Value report = analyze(dir, {shared_plugin("ZaMaximX2-vst.dll").string()});
  EXPECT_EQ(number(member(member(report, "latency"), "measured_frames")), 480);
  EXPECT_EQ(number(member(member(report, "latency"), "reported_frames")), 0);
}

TEST(Analyze, ANullTestOfAFileWithItselfAndWithAQuieterCopy) {
  Scratch dir;
  render::Planes tone(2, std::vector<float>(4800));
  for (std::size_t i = 0; i < 4800; ++i) tone[0][i] = tone[1][i] = 0.5f * std::sin(0.05f * i);
  render::Planes quieter = tone;
  for (auto& p : quieter)
    for (float& s : p) s *= 0.5f;
  const auto a = dir.wav("a.wav", tone), b = dir.wav("b.wav", quieter);
  const json::Value same = analyze(dir, {"--null", a.string(), a.string()});
  EXPECT_EQ(member(same, "identical"), json::Value(true));
  EXPECT_LE(number(member(same, "difference_peak_db")), -199);
  const json::Value half = analyze(dir, {"--null", a.string(), b.string()});
  EXPECT_EQ(member(half, "identical"), json::Value(false));
  // A - A/2 = A/2: 6.02 dB below A.
  EXPECT_NEAR(number(member(half, "null_depth_db")), -6.0206, 0.01);
  EXPECT_EQ(number(member(half, "best_offset_frames")), 0);
}

TEST(Analyze, TheReportShowsInHeadlessChromium) {
  Scratch dir;
  analyze(dir, {FILTER.string()});
  const std::filesystem::path kept = std::filesystem::path(ORVANE_TEST_OUTPUT) / "analyze-report.png";
  std::filesystem::create_directories(kept.parent_path());
  std::filesystem::remove(kept);
  const std::string page = "file://" + (dir / "report/report.html").string();
  // Chromium runs as root here only without its sandbox; its diagnostics go to the log.
  const std::string command = "chromium --headless --no-sandbox --disable-gpu --hide-scrollbars "
                              "--window-size=1000,2600 --screenshot=" + kept.string() + " " + page +
                              " > " + (dir / "chromium.log").string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir / "chromium.log");
  const std::string shot = read_file(kept);
  ASSERT_TRUE(shot.starts_with("\x89PNG\r\n")) << read_file(dir / "chromium.log");
  // The plots are drawn: a blank or broken page has a handful of colours, the plots thousands.
  const std::string colours = shell_output("/usr/bin/convert " + kept.string() + " -format %k info:");
  EXPECT_GT(std::stoi(colours.empty() ? "0" : colours), 500) << colours;
  std::cout << "screenshot of the report: " << kept.string() << "\n";
  RecordProperty("screenshot", kept.string());
}

}  // namespace
}  // namespace orvane::cli_test
