#include <fcntl.h>
#include <poll.h>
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
#include <optional>
#include <thread>
#include <utility>

#include "host/display_session.hpp"
#include "host/wine_prefixes_posix.hpp"

extern char** environ;

namespace orvane::host {

namespace {

constexpr int DISPLAY_FD = 3;  // where the server writes its display number
constexpr auto START_TIMEOUT = std::chrono::seconds(10);

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return std::nullopt;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The line "N\n" the server writes once it listens.
std::optional<std::string> read_display(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  while (!text.ends_with('\n')) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char buffer[32];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0 || text.size() > 16) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  text.pop_back();
  return ":" + text;
}

// Starts the server with standard streams on /dev/null and `write_end` as DISPLAY_FD, which the
// parent's copy closes once the child has its own.
std::expected<pid_t, std::string> spawn_server(const std::string& program, Fd write_end) {
  // Above the descriptor the child gets it on, so that dup2 really copies it (and clears
  // close-on-exec).
  Fd moved(fcntl(write_end.get(), F_DUPFD_CLOEXEC, DISPLAY_FD + 1));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, moved.get(), DISPLAY_FD);
  const std::string display_fd = std::to_string(DISPLAY_FD);
  const char* argv[] = {program.c_str(), "-displayfd", display_fd.c_str(),
                        "-screen",       "0",          "1920x1200x24",
                        "-nolisten",     "tcp",        nullptr};
  // Signals this program blocks (the editor command takes them with sigtimedwait) must reach
  // the server, or it would never stop.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes,
                                  const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected("start Xvfb: " + std::string(std::strerror(spawned)));
  return pid;
}

}  // namespace

Result<Xvfb, std::string> Xvfb::start(const std::function<void(pid_t)>& on_started) {
  const auto program = on_path("Xvfb");
  if (!program) return std::unexpected("Xvfb is not on PATH");
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  Fd read_end(ends[0]);
  auto pid = spawn_server(*program, Fd(ends[1]));
  if (!pid) return std::unexpected(pid.error());
  if (on_started) on_started(*pid);
  Xvfb server(*pid, {});
  if (auto display = read_display(read_end.get())) {
    server.display_ = std::move(*display);
    return server;
  }
  return std::unexpected("Xvfb did not report a display");
}

Xvfb::Xvfb(Xvfb&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {

// Display prefixes beside one main prefix, for that many sessions at once.
constexpr int SLOTS = 16;

// Waits (a minute at most) until no wine-run holds the prefix's set-up lock.
void wait_for_set_up(const std::string& prefix) {
  std::error_code error;
  std::filesystem::create_directories(prefix, error);
  const auto lock = std::filesystem::path(prefix) / ".orvane-lock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(fd);
}

}  // namespace

Result<DisplaySession, std::string> DisplaySession::start(
    std::optional<std::string> display, const std::vector<std::string>& launcher,
    const Environment& environment, Busy busy, double wait_seconds,
    const std::function<void(pid_t)>& on_server) {
  DisplaySession session;
  const std::filesystem::path folder = std::filesystem::path(main_wine_prefix()) / "orvane-display";
  std::error_code error;
  // Each prefix costs several seconds and hundreds of MiB the first time: a caller that holds
  // a session briefly waits for the first one instead of making more.
  const int slots = busy == Busy::wait ? 1 : SLOTS;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(wait_seconds * 1000));
  while (session.lock_fd_ < 0) {
    auto slot = detail::take_slot(folder, slots);
    if (!slot) return std::unexpected(slot.error());
    if (*slot) {
      session.lock_fd_ = (*slot)->fd;
      session.prefix_ = std::move((*slot)->prefix);
    }
    if (session.lock_fd_ >= 0 || busy != Busy::wait ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (session.lock_fd_ < 0) {
    return std::unexpected("every one of the " + std::to_string(slots) + " display sessions in " +
                           folder.string() + " is in use");
  }
  if (display) {
    session.display_ = *display;
  } else {
    auto server = Xvfb::start(on_server);
    if (!server) return std::unexpected("DISPLAY is not set and " + server.error());
    session.display_ = server->display();
    session.xvfb_.emplace(std::move(*server));
  }
  session.environment_ =
      detail::in_prefix(environment, session.prefix_, {{"DISPLAY", session.display_}});
  // A server left from an earlier session would hold that session's display. A program that a
  // signal ended while it prepared this prefix leaves the preparation running (a process group
  // of its own) towards a server on that program's display: it holds the prefix's set-up lock
  // until its server is up, so the server is stopped only after it.
  wait_for_set_up(session.prefix_);
  session.stop_wine_server();
  // A set-up cut short (a signal ended the program that began it) leaves a prefix that no
  // program starts in and that another wineboot does not mend: Wine's part is made afresh
  // until a set-up has succeeded once.
  const std::filesystem::path prefix(session.prefix_);
  const std::filesystem::path ready = prefix / ".orvane-ready";
  if (!std::filesystem::exists(ready, error)) {
    for (const char* part : {"drive_c", "dosdevices", "system.reg", "user.reg", "userdef.reg",
                             ".update-timestamp"}) {
      std::filesystem::remove_all(prefix / part, error);
    }
  }
  // Sets the prefix up (the first time) and starts its server on this display, before any
  // worker: a process started while a new prefix is still being made can fail.
  std::vector<std::string> boot = launcher;
  boot.push_back("wineboot");
  if (launcher.empty() || detail::run_quietly(boot, session.environment_) != 0) {
    return std::unexpected("could not start Wine for the display session in " + session.prefix_);
  }
  if (!std::filesystem::exists(ready, error)) detail::touch(ready);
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

void DisplaySession::stop_wine_server() const { detail::stop_wine_server(prefix_); }

DisplaySession::~DisplaySession() {
  if (lock_fd_ < 0) return;
  stop_wine_server();
  xvfb_.reset();
  close(lock_fd_);
}

}  // namespace orvane::host
