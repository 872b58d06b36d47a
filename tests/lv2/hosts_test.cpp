// Bridged plug-ins in LV2 hosts we did not write: the bundles as lilv reads them, renders by
// lv2file and lv2apply against orvane-vst2 render of the same input, a crashing and a hanging
// plug-in, eight instances in one host, and the bundle management of `orvane-vst2 lv2`.
#include "lv2_harness.hpp"

namespace orvane::lv2_test {
namespace {

using namespace std::chrono_literals;

// A scratch folder with bundles written into bundles/, and the hosts' environment pointing at it.
class Lv2Scratch : public Scratch {
 public:
  fs::path bundles() const { return *this / "bundles"; }
  Environment host_environment(const Environment& extra = {}) const {
    // LV2's own specifications (Debian's lv2-dev) for the plug-in classes.
    Environment environment{{"LV2_PATH", bundles().string() + ":/usr/lib/lv2"}};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
  }
  // Writes the bundles; returns each DLL's URI, in order.
  std::vector<std::string> bundle(const std::vector<fs::path>& dlls,
                                  std::vector<std::string> options = {}) const {
    std::vector<std::string> args{"lv2", "--bundle-dir", bundles().string()};
    for (const auto& dll : dlls) args.push_back(dll.string());
    args.insert(args.end(), options.begin(), options.end());
    const CliRun written = run(args);
    EXPECT_EQ(written.code, 0) << describe(written);
    std::vector<std::string> uris;
    std::istringstream lines(written.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string path, uri;
      if (fields >> path >> uri && uri.starts_with("urn:orvane-vst2:")) uris.push_back(uri);
    }
    EXPECT_EQ(uris.size(), dlls.size()) << written.out;
    return uris;
  }
  CliRun host(std::vector<std::string> args, const Environment& extra = {}) const {
    const std::string tag = args[0];
    return finish(start(*this / "", tag, std::move(args), host_environment(extra)));
  }
};

// A macro: GTEST_SKIP ends only the function it stands in, and these tests must end there.
#define REQUIRE_SHARED_PLUGINS()                     \
  if (!fs::exists(shared_plugin("MVerb-vst.dll"))) { \
    GTEST_SKIP() << "no " << SHARED_PLUGINS;         \
  }

TEST(Lv2Bundles, LilvListsAndDescribesThemWithoutWarnings) {
  REQUIRE_SHARED_PLUGINS();
  Lv2Scratch scratch;
  // A preset of the gain, exported with the bundles (and left out of the others').
  const fs::path preset = scratch / "Quiet.fxp";
  ASSERT_EQ(scratch.run({"state", "save", GAIN.string(), "-o", preset.string(), "--param", "0=0.5"}).code, 0);
  const auto uris = scratch.bundle({GAIN, shared_plugin("MVerb-vst.dll"),
                                    shared_plugin("Nekobi-vst.dll"),
                                    shared_plugin("ZaMaximX2-vst.dll"),
                                    shared_plugin("d_midiThrough-noui-vst.dll")},
                                   {"--preset", preset.string()});
  ASSERT_EQ(uris.size(), 5u);
  const CliRun listed = scratch.host({"lv2ls"});
  ASSERT_EQ(listed.code, 0) << describe(listed);
  EXPECT_EQ(listed.err, "");
  for (const auto& uri : uris) EXPECT_NE(listed.out.find(uri + "\n"), std::string::npos) << uri;

  struct Expected {
    std::size_t plugin;
    std::vector<std::string> texts;
  };
  const std::vector<Expected> table{
      {0, {"Name:              orvane_gain", "Symbol:      param_0", "Name:        Gain",
           "Symbol:      latency", "lv2core#reportsLatency", "Default:     0.833333",
           "state#interface", "Presets: \n\t         Quiet\n", "Symbol:      time_in"}},
      {1, {"Symbol:      param_8", "Symbol:      out_2"}},
      {2, {"Class:             Instrument", "Symbol:      midi_in", "atom#AtomPort", "Symbol:      out_1"}},
      {3, {"Symbol:      latency", "Designation: http://lv2plug.in/ns/lv2core#latency"}},
      {4, {"Class:             MIDI Plugin", "Symbol:      midi_in", "Symbol:      midi_out",
           "lv2core#connectionOptional"}},
  };
  for (const Expected& want : table) {
    const CliRun info = scratch.host({"lv2info", uris[want.plugin]});
    ASSERT_EQ(info.code, 0) << describe(info);
    EXPECT_EQ(info.err, "") << uris[want.plugin];
    for (const auto& text : want.texts) {
      EXPECT_NE(info.out.find(text), std::string::npos) << uris[want.plugin] << ": " << text;
    }
  }
  const CliRun no_midi = scratch.host({"lv2info", uris[1]});
  EXPECT_EQ(no_midi.out.find("midi_in"), std::string::npos);
  EXPECT_EQ(no_midi.out.find("midi_out"), std::string::npos);
  EXPECT_EQ(no_midi.out.find("Quiet"), std::string::npos);
}

// The bundle points at the DLL and remembers its hash: a changed DLL is reported by --list
// and again when the bundle is rewritten; --remove takes away what the command wrote only.
TEST(Lv2Bundles, ListReportsChangedDllsAndRemoveTakesOnlyItsOwn) {
  Lv2Scratch scratch;
  const fs::path dll = scratch / "copy of gain.dll";
  fs::copy_file(GAIN, dll);
  scratch.bundle({dll});
  fs::create_directories(scratch.bundles() / "someone-else.lv2");
  CliRun listed = scratch.run({"lv2", "--list", "--bundle-dir", scratch.bundles().string()});
  ASSERT_EQ(listed.code, 0) << describe(listed);
  EXPECT_NE(listed.out.find("urn:orvane-vst2:4f72476e:copy%20of%20gain.dll"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find(" ok\n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("someone-else"), std::string::npos);

  std::ofstream(dll, std::ios::app | std::ios::binary) << '\0';
  listed = scratch.run({"lv2", "--list", "--bundle-dir", scratch.bundles().string()});
  EXPECT_NE(listed.out.find(" changed\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.err.find("changed since its bundle was written"), std::string::npos);
  const CliRun rewritten =
      scratch.run({"lv2", dll.string(), "--bundle-dir", scratch.bundles().string()});
  EXPECT_NE(rewritten.out.find("changed since its bundle was written"), std::string::npos)
      << describe(rewritten);

  const CliRun unknown = scratch.run(
      {"lv2", "--remove", GAIN.string(), "--bundle-dir", scratch.bundles().string()});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("no bundle for"), std::string::npos);
  const CliRun removed =
      scratch.run({"lv2", "--remove", dll.string(), "--bundle-dir", scratch.bundles().string()});
  EXPECT_EQ(removed.code, 0) << describe(removed);
  EXPECT_TRUE(fs::exists(scratch.bundles() / "someone-else.lv2"));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(scratch.bundles())) left.push_back(entry.path());
  EXPECT_EQ(left.size(), 1u);

  const CliRun usage = scratch.run({"lv2", "--bundle-dir", scratch.bundles().string()});
  EXPECT_EQ(usage.code, 2);
}

struct RenderCase {
  std::string name;
  std::string host;          // lv2file or lv2apply
  std::string plugin;        // a shared plug-in, or "gain"
  std::string port;          // a control port to set, and the render's --param for it
  std::string value;
  std::string render_param;
  std::uint32_t render_block;  // the host's block size
  double seconds;
  double tolerance_db;  // -inf: sample for sample
  // The setting goes into an .fxp preset, exported with the bundle and loaded by the host by
  // its name (lv2file -P), rather than onto the control port.
  bool preset = false;
};

void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

class Lv2Render : public ::testing::TestWithParam<RenderCase> {};

// lv2file processes 512-frame blocks, as render does by default; lv2apply one frame at a time,
// so its render runs at block size 1 too.
TEST_P(Lv2Render, OutputEqualsTheRenderOfTheSameInput) {
  const RenderCase& c = GetParam();
  const fs::path dll = c.plugin == "gain" ? GAIN : shared_plugin(c.plugin);
  if (!fs::exists(dll)) GTEST_SKIP() << "no " << dll;
  Lv2Scratch scratch;
  const fs::path preset = scratch / "Setting.fxp";
  if (c.preset) {
    ASSERT_EQ(scratch.run({"state", "save", dll.string(), "-o", preset.string(), "--param",
                           c.render_param}).code, 0);
  }
  const auto uris =
      scratch.bundle({dll}, c.preset ? std::vector<std::string>{"--preset", preset.string()}
                                     : std::vector<std::string>{});
  ASSERT_EQ(uris.size(), 1u);
  const fs::path input = scratch / "in.wav";
  ASSERT_EQ(scratch.run({"generate", input.string(), "--seconds", std::to_string(c.seconds),
                         "--noise", "--amplitude", "0.25"})
                .code,
            0);
  const fs::path bridged = scratch / "bridged.wav";
  CliRun hosted;
  if (c.host == "lv2file") {
    hosted = scratch.host({"lv2file", "-i", input.string(), "-o", bridged.string(), "-b", "512",
                           c.preset ? "-P" : "-p",
                           c.preset ? preset.stem().string() : c.port + ":" + c.value, uris[0]});
  } else {
    hosted = scratch.host({"lv2apply", "-i", input.string(), "-o", bridged.string(), "-c", c.port,
                           c.value, uris[0]});
  }
  ASSERT_EQ(hosted.code, 0) << describe(hosted);
  const fs::path rendered = scratch / "rendered.wav";
  const CliRun render = scratch.run({"render", dll.string(), "-i", input.string(), "-o",
                                     rendered.string(), "--block-size",
                                     std::to_string(c.render_block),
                                     c.preset ? "--preset" : "--param",
                                     c.preset ? preset.string() : c.render_param});
  ASSERT_EQ(render.code, 0) << describe(render);
  const auto got = read_wav(bridged);
  const auto want = read_wav(rendered);
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got[0].size(), want[0].size());
  ASSERT_GT(peak_of(want), 0.01);
  if (std::isinf(c.tolerance_db)) {
    EXPECT_EQ(got, want);
  } else {
    EXPECT_LT(difference_db(got, want), c.tolerance_db);
  }
}

const double EXACT = -std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Hosts, Lv2Render,
    ::testing::Values(
        RenderCase{"lv2file_gain", "lv2file", "gain", "param_0", "0.75", "Gain=0.75", 512, 2, EXACT},
        RenderCase{"lv2apply_gain", "lv2apply", "gain", "param_0", "0.75", "Gain=0.75", 1, 0.25,
                   EXACT},
        RenderCase{"lv2file_mverb", "lv2file", "MVerb-vst.dll", "param_1", "0.8", "1=0.8", 512, 2,
                   -120},
        RenderCase{"lv2apply_mverb", "lv2apply", "MVerb-vst.dll", "param_1", "0.8", "1=0.8", 1,
                   0.25, -120},
        RenderCase{"lv2file_gain_preset", "lv2file", "gain", "", "", "Gain=0.5", 512, 2, EXACT,
                   true},
        RenderCase{"lv2file_mverb_preset", "lv2file", "MVerb-vst.dll", "", "", "1=0.8", 512, 2,
                   -120, true},
        // A plug-in that sets its latency while it processes, at another block size.
        RenderCase{"lv2file_zamaximx2", "lv2file", "ZaMaximX2-vst.dll", "param_1", "0.75",
                   "1=0.75", 512, 2, -120}),
    [](const auto& info) { return info.param.name; });

// A plug-in that crashes in every block: the host keeps running and gets silence, and the
// host's log (here standard error, lv2file gives no log feature) says what happened.
TEST(Lv2Failures, CrashingPluginGivesSilenceAndALogLine) {
  Lv2Scratch scratch;
  const auto uris = scratch.bundle({TEST_PLUGIN});
  ASSERT_EQ(uris.size(), 1u);
  const fs::path input = scratch.wav("in.wav", {std::vector<float>(48000, 0.5f),
                                                std::vector<float>(48000, 0.5f)});
  const fs::path output = scratch / "out.wav";
  const CliRun hosted =
      scratch.host({"lv2file", "-i", input.string(), "-o", output.string(), uris[0]},
                   {{"ORVANE_TEST_PLUGIN", "crash=access@process"}});
  ASSERT_EQ(hosted.code, 0) << describe(hosted);
  EXPECT_NE(hosted.err.find("VST2 plug-in crashed with exception 0xC0000005 in processReplacing"),
            std::string::npos)
      << hosted.err;
  EXPECT_NE(hosted.err.find("silence until a new worker has started"), std::string::npos);
  EXPECT_EQ(peak_of(read_wav(output)), 0.0);
}

// A plug-in that hangs: each block waits no longer than the bundle's deadline, the rest of the
// input goes through as silence, and unloading ends the hung worker.
TEST(Lv2Failures, HangingPluginGivesSilenceWithinTheDeadline) {
  Lv2Scratch scratch;
  const auto uris = scratch.bundle({TEST_PLUGIN}, {"--deadline-ms", "200"});
  ASSERT_EQ(uris.size(), 1u);
  const fs::path input = scratch.wav("in.wav", {std::vector<float>(48000, 0.5f),
                                                std::vector<float>(48000, 0.5f)});
  const fs::path output = scratch / "out.wav";
  const auto began = std::chrono::steady_clock::now();
  const CliRun hosted =
      scratch.host({"lv2file", "-i", input.string(), "-o", output.string(), uris[0]},
                   {{"ORVANE_TEST_PLUGIN", "hang=process"}});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(hosted.code, 0) << describe(hosted);
  EXPECT_EQ(peak_of(read_wav(output)), 0.0);
  // Opening (under a second with a warm Wine server), one missed deadline, one second for the
  // hung worker to exit before it is killed.
  EXPECT_LT(took, 8s);
}

// lv2file runs one instance per channel of a mono plug-in: eight bridged plug-ins in one host,
// each with a worker of its own, every one of them gone once the host has unloaded them.
TEST(Lv2Instances, EightInstancesKeepEightWorkersAndCloseThem) {
  REQUIRE_SHARED_PLUGINS();
  Lv2Scratch scratch;
  const auto uris = scratch.bundle({shared_plugin("d_latency-noui-vst.dll")});
  ASSERT_EQ(uris.size(), 1u);
  const fs::path input = scratch / "in.wav";
  ASSERT_EQ(scratch.run({"generate", input.string(), "--channels", "8", "--seconds", "40",
                         "--sample-rate", "8000"})
                .code,
            0);
  const Started host = start(scratch / "", "lv2file",
                             {"lv2file", "-i", input.string(), "-o", (scratch / "out.wav").string(),
                              "-b", "64", uris[0]},
                             scratch.host_environment());
  std::vector<pid_t> seen;
  std::size_t most = 0;
  // A worker that is exec'ing its loader shows no command line for a moment, so only a poll
  // that keeps finding none for a while means that unloading has begun or the host is done.
  int empty_polls = 0;
  for (int polls = 0; polls < 3000 && kill(host.pid, 0) == 0; ++polls) {
    const auto now = workers_of(host.pid);
    empty_polls = now.empty() ? empty_polls + 1 : 0;
    if (empty_polls >= 20 && most > 0) break;
    most = std::max(most, now.size());
    for (pid_t pid : now) {
      if (std::ranges::find(seen, pid) == seen.end()) seen.push_back(pid);
    }
    std::this_thread::sleep_for(10ms);
  }
  const CliRun hosted = finish(host);
  ASSERT_EQ(hosted.code, 0) << describe(hosted);
  EXPECT_NE((hosted.out + hosted.err).find("Running 8 instances"), std::string::npos)
      << describe(hosted);
  EXPECT_EQ(most, 8u);
  EXPECT_EQ(seen.size(), 8u);
  for (pid_t pid : seen) EXPECT_FALSE(alive(pid)) << "worker " << pid << " outlived the host";
}

}  // namespace
}  // namespace orvane::lv2_test
