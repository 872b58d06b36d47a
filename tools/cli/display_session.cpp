#include "display_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

extern char** environ;

namespace orvane::cli {

namespace {

// Display prefixes beside one main prefix, for that many sessions at once.
constexpr int SLOTS = 16;

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Runs a program with `extra` over the inherited environment, its output discarded, and waits.
int run_quietly(std::vector<std::string> argv, const Environment& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& e : extra) replaced = replaced || e.first == name;
    if (!replaced) entries.push_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own: a Ctrl+C meant for this program does not cut the preparation short.
  // Signals this program blocks are not blocked there (a Wine server started here stays).
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string wine_server() {
  for (const char* candidate : {"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "wineserver";  // from PATH
}

}  // namespace

std::string main_wine_prefix() {
  if (auto prefix = setting("ORVANE_WINEPREFIX"); !prefix.empty()) return prefix;
  if (auto prefix = setting("WINEPREFIX"); !prefix.empty()) return prefix;
  return setting("HOME") + "/.wine";
}

std::expected<DisplaySession, std::string> DisplaySession::start(
    std::optional<std::string> display, const std::vector<std::string>& launcher,
    const Environment& environment, Busy busy, double wait_seconds) {
  DisplaySession session;
  const std::filesystem::path folder = std::filesystem::path(main_wine_prefix()) / "orvane-display";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("create " + folder.string() + ": " + error.message());
  // Each prefix costs several seconds and hundreds of MiB the first time: a caller that holds
  // a session briefly waits for the first one instead of making more.
  const int slots = busy == Busy::wait ? 1 : SLOTS;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(wait_seconds * 1000));
  while (session.lock_fd_ < 0) {
    for (int slot = 0; slot < slots && session.lock_fd_ < 0; ++slot) {
      const auto lock = folder / (std::to_string(slot) + ".lock");
      const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return std::unexpected("open " + lock.string() + ": " + std::strerror(errno));
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        session.lock_fd_ = fd;
        session.prefix_ = (folder / std::to_string(slot)).string();
      } else {
        close(fd);
      }
    }
    if (session.lock_fd_ >= 0 || busy != Busy::wait ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (session.lock_fd_ < 0) {
    return std::unexpected("every one of the " + std::to_string(slots) +
                           " display sessions in " + folder.string() + " is in use");
  }
  if (display) {
    session.display_ = *display;
  } else {
    auto server = Xvfb::start();
    if (!server) return std::unexpected("DISPLAY is not set and " + server.error());
    session.display_ = server->display();
    session.xvfb_.emplace(std::move(*server));
  }
  session.environment_ = environment;
  for (const auto& [name, value] : Environment{{"DISPLAY", session.display_},
                                               {"WINEPREFIX", session.prefix_},
                                               {"ORVANE_WINEPREFIX", session.prefix_}}) {
    std::erase_if(session.environment_, [&](const auto& e) { return e.first == name; });
    session.environment_.emplace_back(name, value);
  }
  // A server left from an earlier session would hold that session's display.
  session.stop_wine_server();
  // Sets the prefix up (the first time) and starts its server on this display, before any
  // worker: a process started while a new prefix is still being made can fail.
  std::vector<std::string> boot = launcher;
  boot.push_back("wineboot");
  if (launcher.empty() || run_quietly(boot, session.environment_) < 0) {
    return std::unexpected("could not start Wine for the display session in " + session.prefix_);
  }
  return session;
}

DisplaySession::DisplaySession(DisplaySession&& other) noexcept
    : xvfb_(std::move(other.xvfb_)),
      display_(std::move(other.display_)),
      prefix_(std::move(other.prefix_)),
      environment_(std::move(other.environment_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {
  other.xvfb_.reset();
}

void DisplaySession::stop_wine_server() const {
  run_quietly({wine_server(), "-k"}, {{"WINEPREFIX", prefix_}});
}

DisplaySession::~DisplaySession() {
  if (lock_fd_ < 0) return;
  stop_wine_server();
  xvfb_.reset();
  close(lock_fd_);
}

}  // namespace orvane::cli
