// orvane-vst2 render and state with the files and streams users give them: symbolic links,
// devices, pipes, "-", process substitutions, missing folders, files cut short, clipping,
// interruption, and the same bytes from the same render.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "cli_harness.hpp"

namespace orvane::cli_test {
namespace {

using namespace std::chrono_literals;

// orvane-vst2 started with standard input and output on the given files (or pipes).
struct Started {
  pid_t pid = -1;
  std::filesystem::path err;

  CliRun wait() const {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    CliRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = read_file(err);
    return run;
  }
};

Started start(const Scratch& dir, std::vector<std::string> args, const std::string& in,
              const std::string& out) {
  args.insert(args.begin(), CLI.string());
  auto environment = cli_environment({});
  Started started{-1, dir / ".stderr"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, started.err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(posix_spawn(&started.pid, args[0].c_str(), &actions, nullptr, pointers(args).data(),
                        pointers(environment).data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

render::Planes ramp(std::size_t frames, float scale = 1.0f) {
  render::Planes planes(2, std::vector<float>(frames));
  for (std::size_t i = 0; i < frames; ++i) {
    planes[0][i] = scale * static_cast<float>(i % 1000) / 1000.0f - 0.5f * scale;
    planes[1][i] = -planes[0][i];
  }
  return planes;
}

std::vector<std::string> render_args(const std::filesystem::path& in, const std::string& out) {
  return {"render", GAIN.string(), "-i", in.string(), "-o", out, "-q"};
}

std::vector<std::string> sorted_names(const Scratch& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "")) {
    const std::string name = entry.path().filename().string();
    if (name != ".stdout" && name != ".stderr") names.push_back(name);
  }
  std::ranges::sort(names);
  return names;
}

TEST(Streams, ASymbolicLinkIsWrittenThroughAndStaysALink) {
  Scratch dir;
  const auto input = dir.wav("in.wav", ramp(4800));
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_symlink("real/target.wav", dir / "link.wav");
  std::filesystem::create_symlink("real/state.json", dir / "state-link.json");
  const CliRun rendered = dir.run(render_args(input, (dir / "link.wav").string()));
  ASSERT_EQ(rendered.code, 0) << describe(rendered);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.wav"));
  EXPECT_EQ(read_wav(dir / "real/target.wav"), ramp(4800));
  const CliRun saved =
      dir.run({"state", "save", GAIN.string(), "-o", (dir / "state-link.json").string()});
  ASSERT_EQ(saved.code, 0) << describe(saved);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "state-link.json"));
  EXPECT_NE(read_file(dir / "real/state.json").find("\"kind\""), std::string::npos);
}

TEST(Streams, DashAndPipesCarryAudioAndDocumentsBothWays) {
  Scratch dir;
  const render::Planes signal = ramp(9600);
  const auto input = dir.wav("in.wav", signal);
  // WAV on standard output, read from standard input.
  Started to_stdout = start(dir, render_args(input, "-"), "/dev/null", (dir / "piped.wav"));
  const CliRun to = to_stdout.wait();
  ASSERT_EQ(to.code, 0) << describe(to);
  EXPECT_EQ(read_wav(dir / "piped.wav"), signal);
  Started from_stdin =
      start(dir, render_args("-", (dir / "out.wav").string()), input.string(), "/dev/null");
  const CliRun from = from_stdin.wait();
  ASSERT_EQ(from.code, 0) << describe(from);
  EXPECT_EQ(read_wav(dir / "out.wav"), signal);

  // A pipe as the output (written directly, never replaced) and as the automation document, as
  // a process substitution gives them.
  ASSERT_EQ(mkfifo((dir / "fifo-out.wav").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir / "fifo-auto.json").c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = read_file(dir / "fifo-out.wav"); });
  std::thread writer([&] {
    std::ofstream(dir / "fifo-auto.json") << R"({"parameters": {"Mix": [[0, 0]]}})";
  });
  auto args = render_args(input, (dir / "fifo-out.wav").string());
  args.insert(args.end(), {"--automation", (dir / "fifo-auto.json").string()});
  const CliRun piped = dir.run(args);
  reader.join();
  writer.join();
  ASSERT_EQ(piped.code, 0) << describe(piped);
  struct stat status{};
  ASSERT_EQ(lstat((dir / "fifo-out.wav").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  const auto copy = dir.file("received.wav", received);
  EXPECT_EQ(read_wav(copy), signal);  // Mix 0: the dry signal
}

TEST(Streams, AMissingFolderOrPluginFailsBeforeAWorkerStarts) {
  Scratch dir;
  const auto input = dir.wav("in.wav", ramp(480));
  // A launcher that leaves a mark shows whether a worker was started.
  const auto launcher = dir.file("launcher.sh", "#!/bin/sh\ntouch \"$0.ran\"\nexit 1\n");
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {render_args(input, (dir / "missing/out.wav").string()),
       "orvane-vst2 render: Write " + (dir / "missing/out.wav").string() + ": the folder " +
           (dir / "missing").string() + " does not exist\n"},
      {{"render", (dir / "nothing.dll").string(), "-i", input.string(), "-o",
        (dir / "out.wav").string()},
       "orvane-vst2 render: " + (dir / "nothing.dll").string() +
           ": No such file or directory\n"},
      {render_args(dir / "nothing.wav", (dir / "out.wav").string()),
       "--input: File does not exist: " + (dir / "nothing.wav").string()},
  };
  for (Case& c : cases) {
    c.args.insert(c.args.end(), {"--launcher", launcher.string()});
    const CliRun run = dir.run(c.args);
    EXPECT_NE(run.code, 0);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(launcher.string() + ".ran")) << c.error;
  }
}

TEST(Streams, AFileCutShortIsRefusedWithItsNameOrRenderedWithAWarning) {
  Scratch dir;
  const auto full = dir.wav("full.wav", ramp(48000));
  const std::string bytes = read_file(full);
  const auto cut = dir.file("cut.wav", bytes.substr(0, bytes.find("data") + 8 + 4000));
  const CliRun refused = dir.run(render_args(cut, (dir / "out.wav").string()));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "orvane-vst2 render: Read " + cut.string() +
                             ": its data chunk declares 384000 bytes but the file holds 4000 "
                             "(cut short, or a wrong header); --allow-truncated renders what it "
                             "holds\n");
  auto args = render_args(cut, (dir / "out.wav").string());
  args.push_back("--allow-truncated");
  const CliRun allowed = dir.run(args);
  ASSERT_EQ(allowed.code, 0) << describe(allowed);
  EXPECT_NE(allowed.err.find("warning: " + cut.string() + ": its data chunk declares"),
            std::string::npos)
      << allowed.err;
  EXPECT_EQ(read_wav(dir / "out.wav")[0].size(), 500u);
}

TEST(Streams, ClippedSamplesOfAnIntegerOutputAreCounted) {
  Scratch dir;
  render::Planes loud(2, std::vector<float>(1000, 0.5f));
  for (std::size_t i = 0; i < 100; ++i) loud[0][i] = 1.5f;
  for (std::size_t i = 0; i < 20; ++i) loud[1][i] = -2.0f;
  const auto input = dir.wav("loud.wav", loud);
  auto args = render_args(input, (dir / "out.wav").string());
  args.insert(args.end(), {"--bits", "16"});
  const CliRun run = dir.run(args);
  ASSERT_EQ(run.code, 0) << describe(run);
  EXPECT_EQ(run.err,
            "orvane-vst2 render: warning: 120 samples were beyond full scale and clipped in the "
            "16-bit WAV output\n");
}

TEST(Streams, TheSameRenderWritesTheSameBytes) {
  Scratch dir;
  const auto input = dir.wav("in.wav", ramp(9600, 0.5f));
  for (const char* name : {"a.wav", "a.aiff", "a.flac"}) {
    SCOPED_TRACE(name);
    std::string bytes[2];
    for (int run_index = 0; run_index < 2; ++run_index) {
      if (run_index == 1) std::this_thread::sleep_for(1100ms);  // a time stamp in seconds changes
      const CliRun run = dir.run(render_args(input, (dir / name).string()));
      ASSERT_EQ(run.code, 0) << describe(run);
      bytes[run_index] = read_file(dir / name);
    }
    EXPECT_EQ(bytes[0], bytes[1]);
  }
}

TEST(Streams, AnInterruptedRenderLeavesNothingBehind) {
  for (int signal : {SIGINT, SIGTERM}) {
    Scratch dir;
    // 100 blocks of 100 ms: the signal comes in the middle.
    const auto input = dir.wav("in.wav", render::Planes(2, std::vector<float>(480000)));
    const std::vector<std::string> args{"render",       MISBEHAVING.string(),
                                        "-i",           input.string(),
                                        "-o",           (dir / "out.wav").string(),
                                        "--block-size", "4800"};
    auto environment = cli_environment({{"ORVANE_MISBEHAVING_PLUGIN", "sleep=100"}});
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), CLI.string());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / ".stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / ".stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Started started{-1, dir / ".stderr"};
    ASSERT_EQ(posix_spawn(&started.pid, argv[0].c_str(), &actions, nullptr,
                          pointers(argv).data(), pointers(environment).data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // Waits until blocks are going through, seen as the temporary file growing.
    for (int i = 0; i < 600; ++i) {
      bool growing = false;
      for (const auto& entry : std::filesystem::directory_iterator(dir / "")) {
        if (entry.path().extension() == ".tmp" && entry.file_size() > 0) growing = true;
      }
      if (growing) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    kill(started.pid, signal);
    const CliRun run = started.wait();
    EXPECT_EQ(run.code, 128 + signal);
    const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_TRUE(run.err.starts_with("orvane-vst2 render: interrupted by " + name + " after "))
        << run.err;
    EXPECT_TRUE(run.err.ends_with(" s of audio; the output was not written\n")) << run.err;
    EXPECT_EQ(sorted_names(dir), std::vector<std::string>{"in.wav"});
  }
}

}  // namespace
}  // namespace orvane::cli_test
