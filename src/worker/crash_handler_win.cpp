// Crash handling. Two mechanisms, one verdict:
// - every call into the plug-in runs in a guard frame (vst2/plugin_call_win.cpp) whose handler
//   sees an exception after the plug-in's own handlers have declined it: a crash inside that
//   call, on the main thread;
// - an unhandled-exception filter for the rest: a thread of the plug-in's own, or the main
//   thread outside a plug-in call. A vectored handler was not chosen: it sees every exception
//   first, including the ones a plug-in raises and handles itself (probing memory under SEH, a
//   C++ throw and catch, which is an SEH exception too), and could not tell them from a crash.
//   The filter runs only once every handler of the thread has declined. A stack overflow of
//   the main thread inside a plug-in call is the one exception: a vectored handler reports it
//   (also one the plug-in would have caught, whose stack has no guard page left after it),
//   since the room left may not reach the guard.
// Either way the report is written with WriteFile from buffers that exist already, and the
// process ends with TerminateProcess: ExitProcess would run DLL_PROCESS_DETACH and the C
// runtime's exit code of the crashed plug-in, which may crash or hang again.
#include "worker/crash_handler_win.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include "core/json.hpp"
#include "session/session.hpp"
#include "vst2/plugin_call.hpp"
#include "worker/crash_report.hpp"

namespace orvane {
namespace {

// Room the main thread keeps for the handler after a stack overflow, where it writes the reply.
// Wine leaves enough without it (measured, on the main thread and on a plug-in thread); Windows
// leaves only what is below the guard page.
constexpr ULONG MAIN_STACK_GUARANTEE_BYTES = 64 * 1024;

std::atomic<HANDLE> crash_reply_stream{nullptr};
std::atomic<const WriteHandOff*> reply_hand_off{nullptr};
// How long the crash reply waits for the reply before it to be written. A write that takes
// longer is stuck: the crash reply is left out rather than mixed into it.
constexpr unsigned HAND_OFF_WAIT_MS = 1000;
DWORD main_thread_id = 0;
std::atomic<DWORD> reader_thread_id{0};
std::atomic<bool> reporting{false};

// Written once at start-up, read only by the handler.
std::array<char, 64> diagnostics_text{};
std::size_t diagnostics_size = 0;

// The handler's buffers: static, so that nothing is allocated and little stack is used.
std::array<char, CRASH_TEXT_BYTES> error_text_buffer;
std::array<char, CRASH_TEXT_BYTES> frame_buffer;
std::array<char, CRASH_TEXT_BYTES> line_buffer;

void write_all(HANDLE handle, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr) || written == 0) {
      return;
    }
    data += written;
    size -= written;
  }
}

// Where the crash happened, for the text; the call's name when the main thread is in one.
std::string_view crash_site(bool main_thread, const char* call) noexcept {
  if (main_thread) return call != nullptr ? call : "the main thread outside a plug-in call";
  if (GetCurrentThreadId() == reader_thread_id.load(std::memory_order_relaxed)) {
    return "the request reader thread";
  }
  return "a plug-in thread";
}

// Answers the request in flight when the main thread crashed inside a plug-in call; only the
// line otherwise, since another thread may be in the middle of a reply.
[[noreturn]] void end_after_crash(std::uint32_t code) noexcept {
  // The first crash reports; any other thread that crashes meanwhile waits for the end.
  if (reporting.exchange(true)) {
    for (;;) Sleep(INFINITE);
  }
  const bool main_thread = GetCurrentThreadId() == main_thread_id;
  const char* call = main_thread ? current_plugin_call() : nullptr;
  const std::string_view error(error_text_buffer.data(),
                               format_crash_error(error_text_buffer, code, crash_site(main_thread, call)));
  const RequestInFlight::State request = RequestInFlight::current();
  const HANDLE replies = crash_reply_stream.load(std::memory_order_relaxed);
  const WriteHandOff* hand_off = reply_hand_off.load(std::memory_order_relaxed);
  if (call != nullptr && request.active && replies != nullptr &&
      (hand_off == nullptr || hand_off->wait_written(HAND_OFF_WAIT_MS))) {
    const std::string_view diagnostics =
        request.session_held ? std::string_view(diagnostics_text.data(), diagnostics_size) : "";
    const std::size_t size = format_crash_reply(frame_buffer, error, request.id, diagnostics);
    write_all(replies, frame_buffer.data(), size);
  }
  write_all(GetStdHandle(STD_ERROR_HANDLE), line_buffer.data(), format_stop_line(line_buffer, error));
  TerminateProcess(GetCurrentProcess(), 1);
  for (;;) Sleep(INFINITE);  // TerminateProcess does not return for the current process
}

void on_plugin_crash(std::uint32_t code) noexcept { end_after_crash(code); }

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* exception) {
  end_after_crash(static_cast<std::uint32_t>(exception->ExceptionRecord->ExceptionCode));
}

// A stack overflow of the main thread inside a plug-in call, reported before the frame walk:
// Wine raises it with a page or two of the stack left whatever the guarantee, and whether the
// walk down to the guard frame then fits depends on where the plug-in's last frame fell, which
// moves with every build. Vectored handlers run first, in that room.
LONG WINAPI on_stack_overflow(EXCEPTION_POINTERS* exception) {
  const std::uint32_t code = exception->ExceptionRecord->ExceptionCode;
  if (code != EXCEPTION_STACK_OVERFLOW || GetCurrentThreadId() != main_thread_id ||
      current_plugin_call() == nullptr) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  end_after_crash(code);
}

void render_diagnostics() {
  const std::string text = json::to_string(json::Value(Session::diagnostics().encode()));
  diagnostics_size = std::min(text.size(), diagnostics_text.size());
  std::copy_n(text.data(), diagnostics_size, diagnostics_text.data());
}

}  // namespace

void install_crash_handler(HANDLE reply_stream) noexcept {
  // No crash dialog, no "insert disk" or missing-file box: the worker has no user to ask.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  main_thread_id = GetCurrentThreadId();
  render_diagnostics();
  crash_reply_stream.store(reply_stream, std::memory_order_relaxed);
  ULONG guarantee = MAIN_STACK_GUARANTEE_BYTES;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(on_unhandled_exception);
  AddVectoredExceptionHandler(1, on_stack_overflow);
  set_plugin_crash_listener(on_plugin_crash);
}

void note_reader_thread(DWORD thread_id) noexcept {
  reader_thread_id.store(thread_id, std::memory_order_relaxed);
}

void note_reply_hand_off(const WriteHandOff* hand_off) noexcept {
  reply_hand_off.store(hand_off, std::memory_order_relaxed);
}

void forget_reply_stream() noexcept { crash_reply_stream.store(nullptr, std::memory_order_relaxed); }

}  // namespace orvane
