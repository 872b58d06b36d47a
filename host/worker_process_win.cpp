// The worker process on Windows: CreateProcessW with three anonymous pipes, inside a job object
// that kills it when the job's last handle closes, so the worker never outlives its controller.
// Anonymous pipes have no non-blocking mode: a reader thread and a writer thread move the bytes,
// and two events tell the connection when replies wait and when requests can be taken.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "codecs/text.hpp"
#include "host/error_tail.hpp"
#include "host/worker_process.hpp"

namespace orvane::host::detail {
namespace {

constexpr DWORD READ_CHUNK = 64 * 1024;
// Request bytes taken ahead of the pipe; beyond this write_some reports a full pipe.
constexpr std::size_t OUTBOX_LIMIT = 256 * 1024;
// The exit code of a worker this controller ended: 128 + 9, as a shell reports a SIGKILL.
constexpr UINT KILLED_EXIT_CODE = 137;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::wstring wide(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string system_text(std::string_view step, DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text =
      length > 0
          ? utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length))
          : std::string("Unknown error");
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return std::string(step) + ": " + text + " (os error " + std::to_string(code) + ")";
}

// One argument as CommandLineToArgvW and the C runtime split it back.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The controller's environment with the overrides in place, as a CreateProcessW block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::wstring block;
  wchar_t* inherited = GetEnvironmentStringsW();
  for (const wchar_t* entry = inherited; entry && *entry; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Names may start with '=' (the per-drive directories): the separator is the next '='.
    std::wstring_view name = text.substr(0, text.find(L'=', 1));
    const bool replaced = std::ranges::any_of(overrides, [&](const auto& o) {
      return CompareStringOrdinal(name.data(), static_cast<int>(name.size()), wide(o.first).c_str(),
                                  -1, TRUE) == CSTR_EQUAL;
    });
    if (!replaced) block.append(text).push_back(L'\0');
  }
  if (inherited) FreeEnvironmentStringsW(inherited);
  for (const auto& [name, value] : overrides)
    block.append(wide(name + "=" + value)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct Pipe {
  Handle read;
  Handle write;
};

std::expected<Pipe, std::string> make_pipe() {
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) {
    return std::unexpected(system_text("Create pipe", GetLastError()));
  }
  return Pipe{Handle(read), Handle(write)};
}

Handle make_event() { return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// Kills every process in the job when its last handle closes: when this controller ends, however
// it ends.
std::expected<Handle, std::string> make_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(system_text("Create job object", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return std::unexpected(system_text("Configure job object", GetLastError()));
  }
  return job;
}

// Only one child is created at a time, so that no other child inherits this one's pipe ends
// while they are inheritable.
std::mutex& spawn_mutex() {
  static std::mutex mutex;
  return mutex;
}

DWORD remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

}  // namespace

struct WorkerProcess::State {
  Handle process;
  Handle job;
  DWORD pid = 0;
  Handle input;
  Handle replies;
  Handle errors;
  Handle readable = make_event();  // set while reply bytes wait, or the replies have ended
  Handle writable = make_event();  // set while the outbox takes bytes, or writing has failed

  mutable std::mutex mutex;
  std::condition_variable wake_writer;
  std::condition_variable errors_finished;
  std::vector<std::uint8_t> inbox;
  std::size_t inbox_begin = 0;
  bool replies_ended = false;
  bool replies_open = true;
  std::string read_error;
  std::vector<std::uint8_t> outbox;
  bool input_closing = false;
  std::string write_error;
  ErrorTail error_tail;
  bool errors_done = false;
  std::optional<Exit> exit;

  // Threads of the system's own, so that their blocking reads can be cancelled.
  Handle reader;
  Handle writer;
  Handle error_reader;

  ~State();
  void read_replies();
  void write_requests();
  void read_errors();
  void reap();
  std::expected<void, std::string> start_threads();

  template <void (State::*Run)()>
  static DWORD WINAPI thread_entry(void* state) {
    (static_cast<State*>(state)->*Run)();
    return 0;
  }
};

namespace {

void join(Handle& thread) {
  if (thread) WaitForSingleObject(thread.get(), INFINITE);
  thread.reset();
}

}  // namespace

std::expected<void, std::string> WorkerProcess::State::start_threads() {
  reader = Handle(CreateThread(nullptr, 0, thread_entry<&State::read_replies>, this, 0, nullptr));
  writer = Handle(CreateThread(nullptr, 0, thread_entry<&State::write_requests>, this, 0, nullptr));
  error_reader =
      Handle(CreateThread(nullptr, 0, thread_entry<&State::read_errors>, this, 0, nullptr));
  if (!reader || !writer || !error_reader) {
    return std::unexpected(system_text("Start worker pipe threads", GetLastError()));
  }
  return {};
}

void WorkerProcess::State::read_replies() {
  std::vector<std::uint8_t> chunk(READ_CHUNK);
  for (;;) {
    DWORD got = 0;
    const BOOL ok = ReadFile(replies.get(), chunk.data(), READ_CHUNK, &got, nullptr);
    const DWORD code = ok ? 0 : GetLastError();
    std::lock_guard lock(mutex);
    if (!ok || got == 0) {
      // A broken pipe is the end of the stream; a cancelled read is close_replies.
      if (!ok && code != ERROR_BROKEN_PIPE && code != ERROR_OPERATION_ABORTED) {
        read_error = system_text("Read worker reply", code);
      }
      replies_ended = true;
      SetEvent(readable.get());
      return;
    }
    if (!replies_open) continue;
    if (inbox_begin > 0 && inbox_begin == inbox.size()) {
      inbox.clear();
      inbox_begin = 0;
    }
    inbox.insert(inbox.end(), chunk.begin(), chunk.begin() + got);
    SetEvent(readable.get());
  }
}

void WorkerProcess::State::write_requests() {
  std::vector<std::uint8_t> writing;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wake_writer.wait(lock, [&] { return !outbox.empty() || input_closing; });
      if (outbox.empty()) {
        input.reset();  // everything taken has been written: the worker sees the end
        return;
      }
      writing.swap(outbox);
      SetEvent(writable.get());
    }
    for (std::size_t done = 0; done < writing.size();) {
      DWORD put = 0;
      const DWORD size = static_cast<DWORD>(std::min<std::size_t>(writing.size() - done, 1 << 20));
      if (!WriteFile(input.get(), writing.data() + done, size, &put, nullptr)) {
        std::lock_guard lock(mutex);
        write_error = system_text("Write worker request", GetLastError());
        outbox.clear();
        input.reset();
        SetEvent(writable.get());
        return;
      }
      done += put;
    }
    writing.clear();
  }
}

void WorkerProcess::State::read_errors() {
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(errors.get(), chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    error_tail.append(chunk, got);
  }
  std::lock_guard lock(mutex);
  errors_done = true;
  errors_finished.notify_all();
}

// After the exit: standard error ends once the worker's handles are gone. A process it started
// could hold it longer; its read is then cancelled.
void WorkerProcess::State::reap() {
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  {
    std::unique_lock lock(mutex);
    if (!errors_finished.wait_for(lock, std::chrono::seconds(2), [&] { return errors_done; })) {
      CancelSynchronousIo(error_reader.get());
    }
  }
  join(error_reader);
  exit = Exit{.code = static_cast<int>(code)};
}

WorkerProcess::State::~State() {
  if (process && !exit) {
    TerminateJobObject(job.get(), KILLED_EXIT_CODE);
    WaitForSingleObject(process.get(), INFINITE);
    reap();
  }
  {
    std::lock_guard lock(mutex);
    input_closing = true;
  }
  wake_writer.notify_all();
  join(writer);
  join(reader);
  join(error_reader);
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
  for (const auto* pipe : {&input, &replies, &errors}) {
    if (!*pipe) return std::unexpected(pipe->error());
  }
  auto job = make_job();
  if (!job) return std::unexpected(job.error());

  std::wstring command;
  for (const std::string& word : launch.launcher) append_argument(command, wide(word));
  append_argument(command, wide(launch.worker));
  std::wstring environment = environment_block(launch.environment);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input->read.get();
  startup.hStdOutput = replies->write.get();
  startup.hStdError = errors->write.get();
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  if (launch.group != ProcessGroup::inherit) flags |= CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION created{};
  {
    std::lock_guard lock(spawn_mutex());
    for (HANDLE end : {input->read.get(), replies->write.get(), errors->write.get()}) {
      SetHandleInformation(end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    const BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags,
                                   environment.data(), nullptr, &startup, &created);
    const DWORD code = GetLastError();
    for (HANDLE end : {input->read.get(), replies->write.get(), errors->write.get()}) {
      SetHandleInformation(end, HANDLE_FLAG_INHERIT, 0);
    }
    if (!ok) return std::unexpected(system_text("Start worker " + launch.worker, code));
  }
  Handle thread(created.hThread);
  auto state = std::make_unique<State>();
  state->process = Handle(created.hProcess);
  state->pid = created.dwProcessId;
  state->job = std::move(*job);
  if (!AssignProcessToJobObject(state->job.get(), state->process.get())) {
    const DWORD code = GetLastError();
    TerminateProcess(state->process.get(), KILLED_EXIT_CODE);
    return std::unexpected(system_text("Put the worker into its job", code));
  }
  ResumeThread(thread.get());
  state->input = std::move(input->write);
  state->replies = std::move(replies->read);
  state->errors = std::move(errors->read);
  state->error_tail.set_limit(error_limit);
  SetEvent(state->writable.get());
  if (auto started = state->start_threads(); !started) return std::unexpected(started.error());
  return WorkerProcess(std::move(state));
}

std::expected<std::size_t, std::string> WorkerProcess::write_some(std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  std::size_t taken = 0;
  {
    std::lock_guard lock(s.mutex);
    if (!s.write_error.empty()) return std::unexpected(s.write_error);
    if (s.input_closing) return std::unexpected("worker input is closed");
    taken = std::min(bytes.size(), OUTBOX_LIMIT - std::min(OUTBOX_LIMIT, s.outbox.size()));
    s.outbox.insert(s.outbox.end(), bytes.begin(), bytes.begin() + taken);
    if (s.outbox.size() >= OUTBOX_LIMIT) ResetEvent(s.writable.get());
  }
  if (taken > 0) s.wake_writer.notify_one();
  return taken;
}

std::expected<ReadResult, std::string> WorkerProcess::read_some(std::span<std::uint8_t> into) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.replies_open) return std::unexpected("worker replies are closed");
  const std::size_t waiting = s.inbox.size() - s.inbox_begin;
  if (waiting == 0) {
    if (!s.read_error.empty()) return std::unexpected(s.read_error);
    if (s.replies_ended) return ReadResult{.ended = true};
    ResetEvent(s.readable.get());
    return ReadResult{};
  }
  const std::size_t count = std::min(waiting, into.size());
  std::memcpy(into.data(), s.inbox.data() + s.inbox_begin, count);
  s.inbox_begin += count;
  if (s.inbox_begin == s.inbox.size()) {
    s.inbox.clear();
    s.inbox_begin = 0;
    if (!s.replies_ended) ResetEvent(s.readable.get());
  }
  return ReadResult{.bytes = count};
}

std::expected<Readiness, std::string> WorkerProcess::wait(bool write, bool read,
                                                    Clock::time_point deadline) {
  State& s = *state_;
  HANDLE events[2];
  DWORD count = 0;
  if (write && input_open()) events[count++] = s.writable.get();
  if (read && replies_open()) events[count++] = s.readable.get();
  if (count == 0) {
    Sleep(remaining_ms(deadline));
    return Readiness{};
  }
  const DWORD woken = WaitForMultipleObjects(count, events, FALSE, remaining_ms(deadline));
  if (woken == WAIT_TIMEOUT) return Readiness{};
  if (woken >= WAIT_OBJECT_0 + count) {
    return std::unexpected(system_text("Wait for worker", GetLastError()));
  }
  auto is_set = [](HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; };
  return Readiness{.writable = write && is_set(s.writable.get()),
                   .readable = read && is_set(s.readable.get())};
}

// The reply pipe is read by a thread of its own that blocks in its read: polling here would not
// keep that thread awake, so waits sleep at once.
void WorkerProcess::set_read_spin(std::chrono::microseconds) {}

void WorkerProcess::close_input() {
  {
    std::lock_guard lock(state_->mutex);
    state_->input_closing = true;
  }
  state_->wake_writer.notify_all();
}

void WorkerProcess::close_replies() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.replies_open) return;
    s.replies_open = false;
    s.inbox.clear();
    s.inbox_begin = 0;
  }
  // The reader thread owns the blocking read: cancel it, then the handle can close.
  for (int tries = 0; tries < 100; ++tries) {
    CancelSynchronousIo(s.reader.get());
    std::lock_guard lock(s.mutex);
    if (s.replies_ended) break;
    Sleep(1);
  }
  join(s.reader);
  s.replies.reset();
}

bool WorkerProcess::input_open() const {
  std::lock_guard lock(state_->mutex);
  return !state_->input_closing && state_->write_error.empty();
}

bool WorkerProcess::replies_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->replies_open;
}

std::optional<Exit> WorkerProcess::poll_exit() {
  if (!state_->exit && WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0) {
    state_->reap();
  }
  return state_->exit;
}

std::optional<Exit> WorkerProcess::wait_exit(Clock::time_point deadline) {
  if (!state_->exit &&
      WaitForSingleObject(state_->process.get(), remaining_ms(deadline)) == WAIT_OBJECT_0) {
    state_->reap();
  }
  return state_->exit;
}

Exit WorkerProcess::kill() {
  if (!state_->exit) {
    TerminateJobObject(state_->job.get(), KILLED_EXIT_CODE);
    WaitForSingleObject(state_->process.get(), INFINITE);
    state_->reap();
  }
  return *state_->exit;
}

std::string WorkerProcess::error_output() const { return state_->error_tail.text(); }

Waitable WorkerProcess::waitable() const { return state_->readable.get(); }

std::int64_t WorkerProcess::id() const { return state_->pid; }

}  // namespace orvane::host::detail
