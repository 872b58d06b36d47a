// jalv runs bridged plug-ins as JACK clients of a server of the test's own on the dummy driver
// (256 frames at 48 kHz, realtime mode), fed by JACK's own sequencer, transport and recorder.
#include <fcntl.h>

#include "lv2_harness.hpp"

namespace orvane::lv2_test {
namespace {

using namespace std::chrono_literals;

// jalv's console quits at the end of its standard input: the pipe's write end, held by the
// test, keeps it running until it is closed.
struct Jalv {
  Started process;
  int input = -1;
};

Jalv start_jalv(const fs::path& dir, std::vector<std::string> args, const Environment& environment) {
  int keep_open[2];
  Jalv jalv{.process = {.out = dir / "jalv.stdout", .err = dir / "jalv.stderr"}};
  if (pipe2(keep_open, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return jalv;
  }
  auto jalv_environment = cli_environment(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, keep_open[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, jalv.process.out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, jalv.process.err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawnp(&jalv.process.pid, "jalv", &actions, nullptr, pointers(args).data(),
                   pointers(jalv_environment).data()) != 0) {
    ADD_FAILURE() << "cannot start jalv";
    jalv.process.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(keep_open[0]);
  jalv.input = keep_open[1];
  return jalv;
}

// The end of its input ends jalv's console (with `signal` 0). With a UI shown, jalv 1.6.6
// neither reads its input nor ends on SIGINT or SIGTERM: it is killed.
CliRun quit(Jalv& jalv, int signal = 0) {
  close(jalv.input);
  if (jalv.process.pid > 0 && signal != 0) kill(jalv.process.pid, signal);
  return finish(jalv.process);
}

// A JACK server of the test's own on the dummy driver, and the environment its clients need.
class JackServer {
 public:
  JackServer(const fs::path& dir, const fs::path& bundles) : dir_(dir) {
    const std::string server = "orvane-lv2-test-" + std::to_string(getpid());
    environment_ = {{"LV2_PATH", bundles.string() + ":/usr/lib/lv2"},
                    {"JACK_DEFAULT_SERVER", server},
                    {"JACK_NO_AUDIO_RESERVATION", "1"},
                    {"JACK_NO_START_SERVER", "1"}};
    jackd_ = start(dir, "jackd",
                   {"jackd", "-R", "-n", server, "-d", "dummy", "-r", "48000", "-p", "256"},
                   environment_);
    // jack_wait -w gives up at once when it meets the server's socket before the server
    // accepts clients on it: asked again until the server answers.
    for (int tries = 0; tries < 100 && !ready_; ++tries) {
      ready_ = run({"jack_wait", "-c"}).out.starts_with("running");
      if (!ready_) std::this_thread::sleep_for(100ms);
    }
  }
  ~JackServer() {
    if (jackd_.pid > 0) kill(jackd_.pid, SIGTERM);
    finish(jackd_);
  }
  bool ready() const { return ready_; }
  const Environment& environment() const { return environment_; }
  CliRun run(const std::vector<std::string>& args) const {
    return finish(start(dir_, "client", args, environment_));
  }
  std::string log() const { return read_file(jackd_.out) + read_file(jackd_.err); }

 private:
  fs::path dir_;
  Environment environment_;
  Started jackd_;
  bool ready_ = false;
};

// Writes the bundle of one DLL; returns its URI.
std::string bundle_uri(const Scratch& scratch, const fs::path& dll, const fs::path& bundles) {
  const CliRun written = scratch.run({"lv2", dll.string(), "--bundle-dir", bundles.string()});
  EXPECT_EQ(written.code, 0) << describe(written);
  const std::size_t at = written.out.find("urn:");
  return at == std::string::npos ? "" : written.out.substr(at, written.out.find(' ', at) - at);
}

// Ends a helper process that runs until it is told to.
void stop(const Started& started) {
  if (started.pid > 0) kill(started.pid, SIGTERM);
}

// How often the bridged client is late for a cycle measures the machine as much as the bridge:
// that is bench/lv2_jack_bench.sh, beside a native client in the same server. Here the notes
// played in a few seconds are what counts.
TEST(Lv2Jack, BridgedInstrumentPlaysTheNotesOfJacksSequencer) {
  const fs::path nekobi = shared_plugin("Nekobi-vst.dll");
  if (!fs::exists(nekobi)) GTEST_SKIP() << "no " << nekobi;
  Scratch scratch;
  const std::string uri = bundle_uri(scratch, nekobi, scratch / "bundles");
  JackServer jack(scratch / "", scratch / "bundles");
  ASSERT_TRUE(jack.ready()) << jack.log();
  Jalv jalv = start_jalv(scratch / "", {"jalv", "-n", "bridged", uri}, jack.environment());

  bool ports = false;
  for (int tries = 0; tries < 300 && !ports; ++tries) {
    const CliRun listed = jack.run({"jack_lsp"});
    ports = listed.out.find("bridged:midi_in") != std::string::npos &&
            listed.out.find("bridged:out_1") != std::string::npos;
    if (!ports) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ports) << read_file(jalv.process.out) << read_file(jalv.process.err);
  // Middle C for a quarter second every half second.
  const Started sequencer = start(scratch / "", "seq",
                                  {"jack_midiseq", "seq", "24000", "0", "60", "12000"},
                                  jack.environment());
  bool connected = false;
  for (int tries = 0; tries < 50 && !connected; ++tries) {
    connected = jack.run({"jack_connect", "seq:out", "bridged:midi_in"}).code == 0;
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(connected);
  const fs::path recording = scratch / "played.wav";
  const CliRun recorded = jack.run({"jack_rec", "-f", recording.string(), "-d", "3", "bridged:out_1"});

  const std::vector<pid_t> workers = workers_of(jalv.process.pid);
  const CliRun jalv_run = quit(jalv);
  stop(sequencer);
  finish(sequencer);

  EXPECT_EQ(recorded.code, 0) << describe(recorded);
  EXPECT_EQ(jalv_run.code, 0) << describe(jalv_run);
  EXPECT_EQ(workers.size(), 1u);
  for (pid_t pid : workers) EXPECT_FALSE(alive(pid)) << "worker " << pid << " outlived jalv";
  // Nekobi is silent without notes: what it played came from the sequencer through the bridge.
  const auto played = read_wav(recording);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_GE(played[0].size(), 2u * 48000);
  EXPECT_GT(peak_of(played), 0.01) << read_file(jalv.process.err);
}

// jalv shows the bridge's UI: the plug-in's own editor window appears on the display, and goes
// with the worker when jalv is killed.
TEST(Lv2Jack, JalvShowsThePluginsEditor) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no DISPLAY for the editor window";
  Scratch scratch;
  const std::string uri = bundle_uri(scratch, GAIN, scratch / "bundles");
  JackServer jack(scratch / "", scratch / "bundles");
  ASSERT_TRUE(jack.ready()) << jack.log();
  const auto window_shown = [&] {
    return jack.run({"xwininfo", "-root", "-tree"}).out.find("\"orvane_gain · ") !=
           std::string::npos;
  };
  ASSERT_FALSE(window_shown());
  Jalv jalv = start_jalv(scratch / "", {"jalv", "-s", "-n", "edited", uri}, jack.environment());
  bool shown = false;
  for (int tries = 0; tries < 300 && !shown; ++tries) {
    shown = window_shown();
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shown) << read_file(jalv.process.err);
  const std::vector<pid_t> workers = workers_of(jalv.process.pid);
  EXPECT_EQ(workers.size(), 1u);
  const CliRun jalv_run = quit(jalv, SIGKILL);
  EXPECT_NE((jalv_run.out + jalv_run.err).find("UI:           urn:orvane-vst2:editor"),
            std::string::npos)
      << describe(jalv_run);
  // A host that is killed takes its workers along: each sees the end of its input.
  for (int tries = 0; tries < 100 && window_shown(); ++tries) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(window_shown());
  for (pid_t pid : workers) {
    for (int tries = 0; tries < 100 && alive(pid); ++tries) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(alive(pid)) << "worker " << pid << " outlived the killed host";
  }
}

// jalv gives the bridge JACK's MIDI and transport: a MIDI effect's notes come back on its MIDI
// output, and a metronome (which clicks on the beats of the host's time info) is silent while
// the transport stands and clicks once it rolls.
TEST(Lv2Jack, JalvPassesTheMidiOutputAndTheTransport) {
  const fs::path through = shared_plugin("d_midiThrough-noui-vst.dll");
  const fs::path metronome = shared_plugin("d_metronome-noui-vst.dll");
  if (!fs::exists(through) || !fs::exists(metronome)) GTEST_SKIP() << "no " << SHARED_PLUGINS;
  Scratch scratch;
  const fs::path bundles = scratch / "bundles";
  const std::string through_uri = bundle_uri(scratch, through, bundles);
  const std::string metronome_uri = bundle_uri(scratch, metronome, bundles);
  JackServer jack(scratch / "", bundles);
  ASSERT_TRUE(jack.ready()) << jack.log();
  fs::create_directories(scratch / "thru");
  fs::create_directories(scratch / "click");
  Jalv thru = start_jalv(scratch / "thru", {"jalv", "-n", "thru", through_uri}, jack.environment());
  Jalv click = start_jalv(scratch / "click", {"jalv", "-n", "click", metronome_uri}, jack.environment());
  const Started dump = start(scratch / "", "dump", {"jack_midi_dump"}, jack.environment());
  const Started sequencer = start(scratch / "", "seq",
                                  {"jack_midiseq", "seq", "24000", "0", "60", "12000"},
                                  jack.environment());
  const auto connect = [&](const std::string& from, const std::string& to) {
    bool connected = false;
    for (int tries = 0; tries < 300 && !connected; ++tries) {
      connected = jack.run({"jack_connect", from, to}).code == 0;
      if (!connected) std::this_thread::sleep_for(100ms);
    }
    return connected;
  };
  ASSERT_TRUE(connect("seq:out", "thru:midi_in")) << read_file(thru.process.err);
  ASSERT_TRUE(connect("thru:midi_out", "midi-monitor:input"));
  ASSERT_TRUE(connect("click:out_1", "system:playback_1")) << read_file(click.process.err);

  const fs::path stopped = scratch / "stopped.wav";
  EXPECT_EQ(jack.run({"jack_rec", "-f", stopped.string(), "-d", "2", "click:out_1"}).code, 0);
  EXPECT_EQ(jack.run({"sh", "-c", "echo play | jack_transport"}).code, 0);
  const fs::path rolling = scratch / "rolling.wav";
  EXPECT_EQ(jack.run({"jack_rec", "-f", rolling.string(), "-d", "3", "click:out_1"}).code, 0);

  stop(sequencer);
  finish(sequencer);
  stop(dump);
  finish(dump);
  EXPECT_EQ(quit(thru).code, 0);
  EXPECT_EQ(quit(click).code, 0);
  EXPECT_EQ(peak_of(read_wav(stopped)), 0.0);
  EXPECT_GT(peak_of(read_wav(rolling)), 0.1) << read_file(click.process.err) << jack.log();
  const std::string notes = read_file(dump.out);
  EXPECT_NE(notes.find("note on  (channel  0): pitch  60"), std::string::npos)
      << notes << read_file(thru.process.err);
  EXPECT_NE(notes.find("note off (channel  0): pitch  60"), std::string::npos) << notes;
}

}  // namespace
}  // namespace orvane::lv2_test
