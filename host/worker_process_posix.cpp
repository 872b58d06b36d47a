// The worker process on POSIX: posix_spawn with three pipes. Writes block SIGPIPE for the
// writing thread only and take a SIGPIPE they raised away again, so a worker that dies shows
// up as a failed write and the controller's signal handling is left as it was.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "host/error_tail.hpp"
#include "host/worker_process.hpp"

extern char** environ;

namespace orvane::host::detail {
namespace {

std::string os_error(std::string_view step, int code) {
  return std::string(step) + ": " + std::strerror(code) + " (os error " + std::to_string(code) +
         ")";
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Keeps pipe ends off descriptors 0-2, so that wiring them to the child's standard streams can
// never overwrite one end with another.
int above_standard_streams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// Close-on-exec: the Wine server that the first worker of a prefix starts inherits every
// descriptor without it, and would hold another worker's input open.
std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error("Create pipe", errno));
  Pipe pipe{Fd(above_standard_streams(fds[0])), Fd(above_standard_streams(fds[1]))};
  if (!pipe.read || !pipe.write) return std::unexpected(os_error("Create pipe", errno));
  return pipe;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

Exit exit_of(int status) {
  if (WIFEXITED(status)) return Exit{.code = WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return Exit{.signal = WTERMSIG(status)};
  return Exit{};
}

// One write with SIGPIPE blocked for this thread; a SIGPIPE the write raised is taken away
// before the mask is restored. Where the caller blocks SIGPIPE itself, the write behaves as any
// write would and leaves the signal pending. Two system calls around the write: no sigaction.
ssize_t write_without_sigpipe(int fd, const std::uint8_t* data, std::size_t size, int& code) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t written;
  while ((written = ::write(fd, data, size)) < 0 && errno == EINTR) {
  }
  code = errno;
  if (written < 0 && code == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = std::ranges::any_of(overrides, [&](const auto& o) { return o.first == name; });
    if (!replaced) result.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
  return result;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

short group_flags(ProcessGroup group) {
  switch (group) {
    case ProcessGroup::inherit:
      return 0;
    case ProcessGroup::new_group:
      return POSIX_SPAWN_SETPGROUP;
    case ProcessGroup::new_session:
      return POSIX_SPAWN_SETSID;
  }
  return 0;
}

// Starts the child with `in`, `out` and `err` as its standard streams and nothing else open,
// with default signal handling and an empty signal mask whatever this process uses.
std::expected<pid_t, std::string> spawn(std::vector<std::string> args, std::vector<std::string> env,
                                        ProcessGroup group, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | group_flags(group));

  auto argv = pointers_to(args);
  auto envp = pointers_to(env);
  pid_t pid = -1;
  int code = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return std::unexpected(os_error("Start worker " + args[0], code));
  return pid;
}

}  // namespace

struct WorkerProcess::State {
  pid_t pid = -1;
  Fd input;
  Fd replies;
  Fd errors;
  Fd wake_read;
  Fd wake_write;
  std::thread error_reader;
  ErrorTail error_tail;
  std::optional<Exit> exit;  // set once reaped
  std::chrono::microseconds read_spin{0};

  ~State() {
    input.reset();
    replies.reset();
    kill_and_reap();
  }

  void read_errors();
  void finish_error_reader();
  void record(pid_t got, int status);
  void kill_and_reap();
};

// Drains standard error until its end, or until woken after the process was reaped: everything
// it wrote is in the pipe by then, while a process it started (Wine's services) may keep the
// pipe open much longer.
void WorkerProcess::State::read_errors() {
  std::array<pollfd, 2> fds{pollfd{errors.get(), POLLIN, 0}, pollfd{wake_read.get(), POLLIN, 0}};
  std::array<char, 4096> chunk;
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const bool woken = fds[1].revents != 0;
    for (;;) {
      ssize_t got = ::read(errors.get(), chunk.data(), chunk.size());
      if (got > 0) {
        error_tail.append(chunk.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        return;
      } else if (errno == EAGAIN) {
        break;
      }
    }
    if (woken) return;
  }
}

void WorkerProcess::State::finish_error_reader() {
  if (!error_reader.joinable()) return;
  char signal_byte = 1;
  while (::write(wake_write.get(), &signal_byte, 1) < 0 && errno == EINTR) {
  }
  error_reader.join();
}

void WorkerProcess::State::record(pid_t got, int status) {
  exit = got < 0 ? Exit{} : exit_of(status);
  finish_error_reader();
}

void WorkerProcess::State::kill_and_reap() {
  if (pid <= 0 || exit) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  record(got, status);
}

WorkerProcess::WorkerProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
WorkerProcess::WorkerProcess(WorkerProcess&&) noexcept = default;
WorkerProcess& WorkerProcess::operator=(WorkerProcess&&) noexcept = default;
WorkerProcess::~WorkerProcess() = default;

std::expected<WorkerProcess, std::string> WorkerProcess::start(const Launch& launch, std::size_t error_limit) {
  if (launch.worker.empty()) return std::unexpected("No worker executable given");
  auto input = make_pipe();
  auto replies = make_pipe();
  auto errors = make_pipe();
  auto wake = make_pipe();
  for (const auto* pipe : {&input, &replies, &errors, &wake}) {
    if (!*pipe) return std::unexpected(pipe->error());
  }
  std::vector<std::string> args = launch.launcher;
  args.push_back(launch.worker);
  auto pid = spawn(std::move(args), merged_environment(launch.environment), launch.group,
                   input->read.get(), replies->write.get(), errors->write.get());
  if (!pid) return std::unexpected(pid.error());

  auto state = std::make_unique<State>();
  state->pid = *pid;
  state->input = std::move(input->write);
  state->replies = std::move(replies->read);
  state->errors = std::move(errors->read);
  state->wake_read = std::move(wake->read);
  state->wake_write = std::move(wake->write);
  state->error_tail.set_limit(error_limit);
  for (const Fd* fd : {&state->input, &state->replies, &state->errors}) set_nonblocking(fd->get());
  try {
    state->error_reader = std::thread([raw = state.get()] { raw->read_errors(); });
  } catch (const std::system_error& failure) {
    return std::unexpected(std::string("Start worker error reader: ") + failure.what());
  }
  return WorkerProcess(std::move(state));
}

std::expected<std::size_t, std::string> WorkerProcess::write_some(std::span<const std::uint8_t> bytes) {
  if (!state_->input) return std::unexpected("worker input is closed");
  int code = 0;
  const ssize_t written =
      write_without_sigpipe(state_->input.get(), bytes.data(), bytes.size(), code);
  if (written >= 0) return static_cast<std::size_t>(written);
  if (code == EAGAIN || code == EWOULDBLOCK) return 0;
  return std::unexpected(os_error("Write worker request", code));
}

std::expected<ReadResult, std::string> WorkerProcess::read_some(std::span<std::uint8_t> into) {
  if (!state_->replies) return std::unexpected("worker replies are closed");
  for (;;) {
    const ssize_t got = ::read(state_->replies.get(), into.data(), into.size());
    if (got > 0) return ReadResult{.bytes = static_cast<std::size_t>(got)};
    if (got == 0) return ReadResult{.ended = true};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult{};
    if (errno != EINTR) return std::unexpected(os_error("Read worker reply", errno));
  }
}

std::expected<Readiness, std::string> WorkerProcess::wait(bool write, bool read,
                                                    Clock::time_point deadline) {
  std::array<pollfd, 2> fds{pollfd{-1, POLLOUT, 0}, pollfd{-1, POLLIN, 0}};
  if (write && state_->input) fds[0].fd = state_->input.get();
  if (read && state_->replies) fds[1].fd = state_->replies.get();
  if (fds[1].fd >= 0 && state_->read_spin.count() > 0) {
    // A thread that polls is never asleep in the pipe's queue, so the worker's write of the
    // reply wakes nobody: on a virtual machine, waking a halted CPU costs the writer more than
    // the polling costs here.
    const auto until = std::min(deadline, Clock::now() + state_->read_spin);
    for (unsigned round = 1;; ++round) {
      const int ready = ::poll(fds.data(), fds.size(), 0);
      if (ready > 0) {
        return Readiness{.writable = fds[0].revents != 0, .readable = fds[1].revents != 0};
      }
      if (ready < 0 && errno != EINTR) return std::unexpected(os_error("Wait for worker", errno));
      if (round % 16 == 0) {
        if (Clock::now() >= until) break;
        sched_yield();  // the worker's own threads come first on a busy machine
      }
    }
  }
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), remaining_ms(deadline));
    if (ready > 0) {
      // Hang-ups and errors count as ready: the next write or read reports them.
      return Readiness{.writable = fds[0].revents != 0, .readable = fds[1].revents != 0};
    }
    if (ready == 0 && Clock::now() >= deadline) return Readiness{};
    if (ready < 0 && errno != EINTR) return std::unexpected(os_error("Wait for worker", errno));
  }
}

void WorkerProcess::set_read_spin(std::chrono::microseconds spin) { state_->read_spin = spin; }

void WorkerProcess::close_input() { state_->input.reset(); }
void WorkerProcess::close_replies() { state_->replies.reset(); }
bool WorkerProcess::input_open() const { return static_cast<bool>(state_->input); }
bool WorkerProcess::replies_open() const { return static_cast<bool>(state_->replies); }

std::optional<Exit> WorkerProcess::poll_exit() {
  if (state_->exit) return state_->exit;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(state_->pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return std::nullopt;
  state_->record(got, status);
  return state_->exit;
}

std::optional<Exit> WorkerProcess::wait_exit(Clock::time_point deadline) {
  // Portable waitpid has no timeout: poll it, backing off so a quick exit is seen quickly.
  std::chrono::microseconds pause(50);
  for (;;) {
    if (auto exit = poll_exit()) return exit;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

Exit WorkerProcess::kill() {
  state_->kill_and_reap();
  return *state_->exit;
}

std::string WorkerProcess::error_output() const { return state_->error_tail.text(); }

Waitable WorkerProcess::waitable() const { return state_->replies.get(); }

std::int64_t WorkerProcess::id() const { return state_->pid; }

}  // namespace orvane::host::detail
