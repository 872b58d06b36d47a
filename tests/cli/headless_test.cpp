// Editors on a machine without a display: validate and editor give the editor a Wine session
// of its own on an X server they start, even while the prefix's own session (started by a
// display-less render) is up; and a validate ended by SIGTERM leaves no X server behind.
#include <signal.h>

#include <chrono>
#include <thread>

#include "cli_harness.hpp"

namespace orvane::cli_test {
namespace {

using namespace std::chrono_literals;

const Environment NO_DISPLAY{{"DISPLAY", ""}};

// Starts the prefix's own Wine session without a display, as a render on a headless machine
// does; the tests' launcher keeps its server up.
void render_without_a_display(const Scratch& dir) {
  const auto input = dir.wav("in.wav", render::Planes(2, std::vector<float>(4800)));
  const CliRun run = dir.run(
      {"render", GAIN.string(), "-i", input.string(), "-o", (dir / "out.wav").string(), "-q"},
      NO_DISPLAY);
  ASSERT_EQ(run.code, 0) << describe(run);
}

TEST(Headless, ValidatePassesTheEditorTestOfBothExamplesWithoutADisplay) {
  Scratch dir;
  render_without_a_display(dir);
  for (const auto& [plugin, editor_status] :
       {std::pair{GAIN, "passed"}, std::pair{SINE, "skipped"}}) {
    SCOPED_TRACE(plugin.stem().string());
    const CliRun run =
        dir.run({"validate", plugin.string(), "--strictness", "1", "--json"}, NO_DISPLAY);
    EXPECT_EQ(run.code, 0) << describe(run);
    const json::Value report = parse_json(run.out);
    for (const json::Value& test : *member(report, "tests").if_array()) {
      if (string_of(member(test, "name")) == "editor") {
        EXPECT_EQ(string_of(member(test, "status")), editor_status) << run.out;
      }
    }
  }
}

TEST(Headless, TheEditorCommandShowsTheEditorWithoutADisplay) {
  Scratch dir;
  render_without_a_display(dir);
  const CliRun run = dir.run({"editor", GAIN.string(), "--seconds", "0.5"}, NO_DISPLAY);
  EXPECT_EQ(run.code, 0) << describe(run);
  EXPECT_NE(run.out.find("editor closed"), std::string::npos) << run.out;
}

// The processes whose parent is `parent` and whose name is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) {
      found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
  }
  return found;
}

TEST(Headless, ValidateEndedBySigtermStopsItsXServer) {
  Scratch dir;
  std::vector<std::string> argv{CLI.string(), "validate", GAIN.string(), "--strictness", "3"};
  auto environment = cli_environment(NO_DISPLAY);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers(argv).data(),
                        pointers(environment).data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  std::vector<pid_t> servers;
  for (int i = 0; i < 400 && servers.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    servers = children_named(pid, "Xvfb");
  }
  ASSERT_EQ(servers.size(), 1u);
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_EQ(read_file(dir / "err"), "\norvane-vst2: interrupted by SIGTERM\n");
  // The server was told to stop; it is gone once it has (reparented, so not ours to reap).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = kill(servers[0], 0) != 0 || read_file("/proc/" + std::to_string(servers[0]) + "/stat")
                                               .find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace orvane::cli_test
