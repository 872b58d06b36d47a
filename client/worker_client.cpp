#include "client/worker_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace orvane::client {
namespace {

using Clock = std::chrono::steady_clock;

// Large enough for a typical reply (header, control and a block of audio) in one read; larger
// remainders are read straight into the frame.
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;
// Internal marker from the read path; receive turns it into the full timeout text.
constexpr std::string_view TIMED_OUT = "timeout";
constexpr std::string_view TRUNCATED = "reply stream ended inside a frame";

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

std::expected<void, std::string> wait_readable(int fd, Clock::time_point deadline) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return {};
    if (ready == 0 && Clock::now() >= deadline) return std::unexpected(std::string(TIMED_OUT));
    if (ready < 0 && errno != EINTR)
      return std::unexpected(os_error("Wait for worker reply", errno));
  }
}

std::expected<void, std::string> write_all(int fd, std::span<iovec> parts) {
  std::size_t first = 0;
  while (first < parts.size()) {
    ssize_t written = ::writev(fd, &parts[first], static_cast<int>(parts.size() - first));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("Write worker request", errno));
    }
    auto left = static_cast<std::size_t>(written);
    for (; first < parts.size() && left >= parts[first].iov_len; ++first) {
      left -= parts[first].iov_len;
    }
    if (left > 0) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

std::expected<int, std::string> outcome_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    return std::unexpected("worker ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return std::unexpected("worker ended with status " + std::to_string(status));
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

// Starts the child with `in`, `out` and `err` as its standard streams and nothing else open.
// SIGPIPE gets its default action back: ignoring it is this process's choice, not the child's.
std::expected<pid_t, std::string> spawn(std::vector<std::string> args, std::vector<std::string> env,
                                        int in, int out, int err) {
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
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  auto argv = pointers_to(args);
  auto envp = pointers_to(env);
  pid_t pid = -1;
  int code = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return std::unexpected(os_error("Start worker " + args[0], code));
  return pid;
}

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "" : path;
  while (!dirs.empty()) {
    std::string_view dir = dirs.substr(0, dirs.find(':'));
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

struct Worker::State {
  pid_t pid = -1;
  Fd input;
  Fd replies;
  Fd errors;
  Fd wake_read;
  Fd wake_write;
  std::thread error_reader;
  mutable std::mutex error_mutex;
  std::string error_text;
  // Set once the process has been reaped.
  std::optional<std::expected<int, std::string>> outcome;

  // Reply bytes read ahead of the current frame: [begin, end) of buffer.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(READ_BUFFER_BYTES);
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string control_scratch;

  ~State() {
    input.reset();
    replies.reset();
    kill_and_reap();
  }

  void read_errors();
  void finish_error_reader();
  bool try_reap();
  void kill_and_reap();

  std::size_t buffered() const { return end - begin; }
  std::expected<std::size_t, std::string> read_some(std::uint8_t* out, std::size_t size,
                                                    Clock::time_point deadline);
  std::expected<bool, std::string> fill(Clock::time_point deadline);
  std::expected<void, std::string> read_exact(std::uint8_t* out, std::size_t size,
                                              Clock::time_point deadline);
  std::expected<Frame, std::string> read_frame(Clock::time_point deadline);
};

// Drains the worker's standard error until end of stream, or until woken after the process was
// reaped: everything it wrote is in the pipe by then, while a process it started may keep the
// pipe open for much longer.
void Worker::State::read_errors() {
  std::array<pollfd, 2> fds{pollfd{errors.get(), POLLIN, 0}, pollfd{wake_read.get(), POLLIN, 0}};
  std::array<char, 4096> chunk;
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool woken = fds[1].revents != 0;
    for (;;) {
      ssize_t got = ::read(errors.get(), chunk.data(), chunk.size());
      if (got > 0) {
        std::lock_guard lock(error_mutex);
        error_text.append(chunk.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        return;
      } else if (errno == EAGAIN) {
        break;
      }
    }
    if (woken) return;
  }
}

void Worker::State::finish_error_reader() {
  if (!error_reader.joinable()) return;
  char signal_byte = 1;
  while (::write(wake_write.get(), &signal_byte, 1) < 0 && errno == EINTR) {
  }
  error_reader.join();
}

bool Worker::State::try_reap() {
  if (outcome) return true;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;
  outcome = got < 0 ? std::unexpected(os_error("Wait for worker", errno)) : outcome_of(status);
  finish_error_reader();
  return true;
}

void Worker::State::kill_and_reap() {
  if (pid <= 0) return;
  if (!outcome) {
    ::kill(pid, SIGKILL);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    outcome = got < 0 ? std::unexpected(os_error("Wait for worker", errno)) : outcome_of(status);
  }
  finish_error_reader();
}

std::expected<std::size_t, std::string> Worker::State::read_some(std::uint8_t* out,
                                                                 std::size_t size,
                                                                 Clock::time_point deadline) {
  for (;;) {
    ssize_t got = ::read(replies.get(), out, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(os_error("Read worker reply", errno));
    }
    if (auto ready = wait_readable(replies.get(), deadline); !ready) {
      return std::unexpected(ready.error());
    }
  }
}

// Reads more of the stream into the buffer; false at end of stream.
std::expected<bool, std::string> Worker::State::fill(Clock::time_point deadline) {
  if (begin == end) {
    begin = end = 0;
  } else if (end == buffer.size()) {
    std::memmove(buffer.data(), buffer.data() + begin, buffered());
    end -= begin;
    begin = 0;
  }
  auto got = read_some(buffer.data() + end, buffer.size() - end, deadline);
  if (!got) return std::unexpected(got.error());
  end += *got;
  return *got > 0;
}

std::expected<void, std::string> Worker::State::read_exact(std::uint8_t* out, std::size_t size,
                                                           Clock::time_point deadline) {
  for (;;) {
    std::size_t take = std::min(size, buffered());
    if (take > 0) std::memcpy(out, buffer.data() + begin, take);
    begin += take;
    out += take;
    size -= take;
    if (size == 0) return {};
    // The buffer is empty here: a remainder of at least its size bypasses it.
    if (size >= buffer.size()) {
      auto got = read_some(out, size, deadline);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(std::string(TRUNCATED));
      out += *got;
      size -= *got;
      continue;
    }
    auto more = fill(deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(std::string(TRUNCATED));
  }
}

std::expected<Frame, std::string> Worker::State::read_frame(Clock::time_point deadline) {
  if (buffered() == 0) {
    // A reply is rarely there yet: wait first instead of paying for a failing read.
    if (auto ready = wait_readable(replies.get(), deadline); !ready) {
      return std::unexpected(ready.error());
    }
    auto more = fill(deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected("end of replies");
  }
  HeaderBytes header;
  if (auto read = read_exact(header.data(), header.size(), deadline); !read) {
    return std::unexpected(read.error());
  }
  const FrameHeader lengths = decode_header(header.data());
  const std::uint32_t control_size = lengths.control_bytes;
  const std::uint32_t payload_size = lengths.payload_bytes;
  if (!lengths.within_limits()) {
    return std::unexpected("Invalid VST2 worker reply size (control " +
                           std::to_string(control_size) + " bytes, payload " +
                           std::to_string(payload_size) + " bytes)");
  }

  std::string_view text;
  if (buffered() >= control_size) {
    text = {reinterpret_cast<const char*>(buffer.data() + begin), control_size};
    begin += control_size;
  } else {
    control_scratch.resize(control_size);
    auto* out = reinterpret_cast<std::uint8_t*>(control_scratch.data());
    if (auto read = read_exact(out, control_size, deadline); !read) {
      return std::unexpected(read.error());
    }
    text = control_scratch;
  }
  // Parsed before the payload is read, which may reuse the buffer that `text` points into.
  auto control = json::parse(text);

  Frame frame;
  if (buffered() >= payload_size) {
    frame.payload.assign(buffer.begin() + begin, buffer.begin() + begin + payload_size);
    begin += payload_size;
  } else {
    frame.payload.resize(payload_size);
    if (auto read = read_exact(frame.payload.data(), payload_size, deadline); !read) {
      return std::unexpected(read.error());
    }
  }
  if (!control) return std::unexpected("Invalid VST2 worker reply control: " + control.error());
  if (!control->if_object()) return std::unexpected("VST2 worker reply control must be an object");
  frame.control = std::move(*control);
  return frame;
}

Worker::Worker(std::unique_ptr<State> state) : state_(std::move(state)) {}
Worker::Worker(Worker&&) noexcept = default;
Worker& Worker::operator=(Worker&&) noexcept = default;
Worker::~Worker() = default;

std::expected<Worker, std::string> Worker::start(const LaunchOptions& options) {
  // A worker that dies must show up as a failed write, never end the controller.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  if (options.worker.empty()) return std::unexpected("No worker executable given");

  auto input = make_pipe();
  auto replies = make_pipe();
  auto errors = make_pipe();
  auto wake = make_pipe();
  for (const auto* pipe : {&input, &replies, &errors, &wake}) {
    if (!*pipe) return std::unexpected(pipe->error());
  }
  std::vector<std::string> args = options.launcher;
  args.push_back(options.worker);
  auto pid = spawn(std::move(args), merged_environment(options.environment), input->read.get(),
                   replies->write.get(), errors->write.get());
  if (!pid) return std::unexpected(pid.error());

  auto state = std::make_unique<State>();
  state->pid = *pid;
  state->input = std::move(input->write);
  state->replies = std::move(replies->read);
  state->errors = std::move(errors->read);
  state->wake_read = std::move(wake->read);
  state->wake_write = std::move(wake->write);
  set_nonblocking(state->replies.get());
  set_nonblocking(state->errors.get());
  try {
    state->error_reader = std::thread([raw = state.get()] { raw->read_errors(); });
  } catch (const std::system_error& failure) {
    return std::unexpected(std::string("Start worker error reader: ") + failure.what());
  }
  return Worker(std::move(state));
}

std::expected<void, std::string> Worker::send(const json::Value& control,
                                              std::span<const std::uint8_t> payload) {
  if (!state_ || !state_->input) return std::unexpected("worker input is closed");
  std::string text = json::to_string(control);
  HeaderBytes header = encode_header(
      {static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(payload.size())});
  std::array<iovec, 3> parts{iovec{header.data(), header.size()}, iovec{text.data(), text.size()},
                             iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  return write_all(state_->input.get(), parts);
}

std::expected<void, std::string> Worker::send_raw(std::span<const std::uint8_t> bytes) {
  if (!state_ || !state_->input) return std::unexpected("worker input is closed");
  std::array<iovec, 1> parts{iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()}};
  return write_all(state_->input.get(), parts);
}

std::expected<Frame, std::string> Worker::receive(std::chrono::milliseconds deadline) {
  if (!state_ || !state_->replies) return std::unexpected("worker replies are closed");
  auto frame = state_->read_frame(Clock::now() + deadline);
  if (!frame && frame.error() == TIMED_OUT) {
    state_->kill_and_reap();
    return std::unexpected("timeout after " + std::to_string(deadline.count()) +
                           " ms waiting for a worker reply; worker killed");
  }
  return frame;
}

std::expected<Frame, std::string> Worker::request(const json::Value& control,
                                                  std::span<const std::uint8_t> payload,
                                                  std::chrono::milliseconds deadline) {
  if (auto sent = send(control, payload); !sent) return std::unexpected(sent.error());
  return receive(deadline);
}

void Worker::close_input() {
  if (state_) state_->input.reset();
}

void Worker::close_replies() {
  if (!state_) return;
  state_->replies.reset();
  state_->begin = state_->end = 0;
}

std::expected<int, std::string> Worker::wait(std::chrono::milliseconds deadline) {
  if (!state_) return std::unexpected("no worker");
  // Portable waitpid has no timeout: poll it, backing off so a quick exit is seen quickly.
  auto until = Clock::now() + deadline;
  std::chrono::microseconds pause(50);
  while (!state_->try_reap()) {
    auto now = Clock::now();
    if (now >= until) {
      state_->kill_and_reap();
      return std::unexpected("timeout after " + std::to_string(deadline.count()) +
                             " ms waiting for the worker to exit; worker killed");
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  return *state_->outcome;
}

std::string Worker::error_output() const {
  if (!state_) return {};
  std::lock_guard lock(state_->error_mutex);
  return state_->error_text;
}

pid_t Worker::pid() const { return state_ ? state_->pid : -1; }

std::string windows_path(const std::string& unix_path) {
  if (unix_path.empty()) return {};
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(unix_path, error);
  if (error) path = unix_path;
  std::string text = path.lexically_normal().string();
  std::ranges::replace(text, '/', '\\');
  return "Z:" + text;
}

std::vector<std::uint8_t> encode_frame(const json::Value& control,
                                       std::span<const std::uint8_t> payload) {
  std::string text = json::to_string(control);
  const HeaderBytes header = encode_header(
      {static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(payload.size())});
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.reserve(header.size() + text.size() + payload.size());
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<std::string> split_command(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    std::string_view word = text.substr(0, text.find(' '));
    if (!word.empty()) words.emplace_back(word);
    text.remove_prefix(std::min(text.size(), word.size() + 1));
  }
  return words;
}

std::vector<std::string> default_launcher() {
  if (const char* configured = std::getenv("ORVANE_VST2_LAUNCHER")) {
    if (auto words = split_command(configured); !words.empty()) return words;
  }
  if (auto found = find_on_path("wine64")) return {*found};
  return {"/usr/lib/wine/wine64"};
}

}  // namespace orvane::client
