// A bridged instrument played in real time: jalv runs it as a JACK client of a server on the
// dummy driver (256 frames at 48 kHz, realtime mode), JACK's own sequencer sends it a note
// every half second, and for 60 seconds no cycle may overrun.
#include <fcntl.h>

#include "lv2_harness.hpp"

namespace orvane::lv2_test {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Ends a helper process that runs until it is told to.
void stop(const Started& started) {
  if (started.pid > 0) kill(started.pid, SIGTERM);
}

TEST(Lv2Jack, BridgedInstrumentPlaysSixtySecondsWithoutAnXrun) {
  const fs::path nekobi = shared_plugin("Nekobi-vst.dll");
  if (!fs::exists(nekobi)) GTEST_SKIP() << "no " << nekobi;
  Scratch scratch;
  const fs::path bundles = scratch / "bundles";
  const CliRun written = scratch.run({"lv2", nekobi.string(), "--bundle-dir", bundles.string()});
  ASSERT_EQ(written.code, 0) << describe(written);
  const std::string uri = written.out.substr(written.out.find("urn:"),
                                             written.out.find(' ', written.out.find("urn:")) -
                                                 written.out.find("urn:"));
  const std::string server = "orvane-lv2-test-" + std::to_string(getpid());
  const Environment environment{{"LV2_PATH", bundles.string() + ":/usr/lib/lv2"},
                                {"JACK_DEFAULT_SERVER", server},
                                {"JACK_NO_AUDIO_RESERVATION", "1"},
                                {"JACK_NO_START_SERVER", "1"}};
  const fs::path dir = scratch / "";
  const Started jackd = start(dir, "jackd",
                              {"jackd", "-R", "-n", server, "-d", "dummy", "-r", "48000", "-p",
                               "256"},
                              environment);
  const auto wait_for = [&](const std::vector<std::string>& args) {
    return finish(start(dir, "wait", args, environment));
  };
  ASSERT_EQ(wait_for({"jack_wait", "-w", "-t", "10"}).code, 0) << read_file(jackd.err);

  // jalv's console quits at the end of its standard input: a pipe held open keeps it running.
  int keep_open[2];
  ASSERT_EQ(pipe2(keep_open, O_CLOEXEC), 0);
  auto jalv_environment = cli_environment(environment);
  std::vector<std::string> jalv_args{"jalv", "-n", "bridged", uri};
  Started jalv{.out = dir / "jalv.stdout", .err = dir / "jalv.stderr"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, keep_open[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, jalv.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, jalv.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  ASSERT_EQ(posix_spawnp(&jalv.pid, "jalv", &actions, nullptr, pointers(jalv_args).data(),
                         pointers(jalv_environment).data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  close(keep_open[0]);

  bool ports = false;
  for (int tries = 0; tries < 300 && !ports; ++tries) {
    const CliRun listed = wait_for({"jack_lsp"});
    ports = listed.out.find("bridged:midi_in") != std::string::npos &&
            listed.out.find("bridged:out_1") != std::string::npos;
    if (!ports) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ports) << read_file(jalv.out) << read_file(jalv.err);
  // Middle C for a quarter second every half second.
  const Started sequencer =
      start(dir, "seq", {"jack_midiseq", "seq", "24000", "0", "60", "12000"}, environment);
  bool connected = false;
  for (int tries = 0; tries < 50 && !connected; ++tries) {
    connected = wait_for({"jack_connect", "seq:out", "bridged:midi_in"}).code == 0;
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(connected);
  const std::size_t xruns_before = count_of(read_file(jackd.out) + read_file(jackd.err), "XRun");
  const fs::path recording = scratch / "played.wav";
  const CliRun recorded =
      wait_for({"jack_rec", "-f", recording.string(), "-d", "60", "bridged:out_1"});
  const std::string jack_log = read_file(jackd.out) + read_file(jackd.err);
  const std::size_t xruns = count_of(jack_log, "XRun") - xruns_before;

  const std::vector<pid_t> workers = workers_of(jalv.pid);
  close(keep_open[1]);
  const CliRun jalv_run = finish(jalv);
  stop(sequencer);
  finish(sequencer);
  stop(jackd);
  finish(jackd);

  EXPECT_EQ(recorded.code, 0) << describe(recorded);
  EXPECT_EQ(xruns, 0u) << jack_log;
  EXPECT_EQ(jalv_run.code, 0) << describe(jalv_run);
  EXPECT_EQ(workers.size(), 1u);
  for (pid_t pid : workers) EXPECT_FALSE(alive(pid)) << "worker " << pid << " outlived jalv";
  const auto played = read_wav(recording);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_GE(played[0].size(), 59u * 48000);
  // The notes sound (Nekobi is silent without them), from the first seconds to the last.
  const std::size_t second = 48000;
  for (std::size_t at : {std::size_t{2}, std::size_t{30}, std::size_t{57}}) {
    double peak = 0;
    for (std::size_t i = at * second; i < (at + 1) * second && i < played[0].size(); ++i) {
      peak = std::max(peak, std::abs(double{played[0][i]}));
    }
    EXPECT_GT(peak, 0.01) << "second " << at;
  }
}

}  // namespace
}  // namespace orvane::lv2_test
