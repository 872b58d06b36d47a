#include "xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "interrupt.hpp"

extern char** environ;

namespace orvane::cli {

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

std::expected<Xvfb, std::string> Xvfb::start() {
  const auto program = on_path("Xvfb");
  if (!program) return std::unexpected("Xvfb is not on PATH");
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  Fd read_end(ends[0]);
  auto pid = spawn_server(*program, Fd(ends[1]));
  if (!pid) return std::unexpected(pid.error());
  Xvfb server(*pid, {});
  kill_on_interrupt(*pid);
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
  forget_on_interrupt(pid_);
}

}  // namespace orvane::cli
