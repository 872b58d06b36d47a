// Plug-in calls under Windows: every call runs inside a guard frame of its own, a small routine
// whose exception handler the system's dispatcher consults for any exception that leaves the
// plug-in's frames. The plug-in's own handlers come first (their frames are deeper), so
// exceptions it raises and handles itself, SEH or C++, never reach the guard; and no handler
// installed by the plug-in (an unhandled-exception filter of its own, say) can take the report
// away. The guard sits directly below the plug-in, so a C++ exception escaping the plug-in is
// reported here before it meets a noexcept frame of the worker, which would call terminate.
#include <windows.h>

#include <cstddef>

#include "vst2/plugin_call.hpp"

namespace orvane {
namespace {

std::atomic<PluginCrashListener> crash_listener{nullptr};

// ExceptionFlags bits of a record passed to a handler while frames are being unwound.
constexpr DWORD UNWINDING_FLAGS = 0x2 | 0x4;  // EXCEPTION_UNWINDING, EXCEPTION_EXIT_UNWIND

}  // namespace

void set_plugin_crash_listener(PluginCrashListener listener) noexcept {
  crash_listener.store(listener, std::memory_order_relaxed);
}

}  // namespace orvane

// The guard frame's handler. In the search phase the exception has escaped the plug-in: the
// listener normally ends the process there and then. Without a listener the search goes on.
extern "C" EXCEPTION_DISPOSITION orvane_plugin_guard_handler(EXCEPTION_RECORD* record, void*,
                                                             CONTEXT*, void*) {
  if ((record->ExceptionFlags & orvane::UNWINDING_FLAGS) != 0) return ExceptionContinueSearch;
  if (auto listener = orvane::crash_listener.load(std::memory_order_relaxed)) {
    listener(static_cast<std::uint32_t>(record->ExceptionCode));
  }
  return ExceptionContinueSearch;
}

// The record's layout, as the routine below reads it.
static_assert(offsetof(orvane::PluginCallRecord, function) == 0);
static_assert(offsetof(orvane::PluginCallRecord, arguments) == 8);
static_assert(offsetof(orvane::PluginCallRecord, integer_result) == 56);
static_assert(offsetof(orvane::PluginCallRecord, float_result) == 64);

// void orvane_guarded_plugin_call(PluginCallRecord* call): loads the first four argument slots
// into both the integer and the floating-point argument registers (each routine reads the ones
// its parameter types name, as in a variadic call), the last two onto the stack, calls, and
// stores both return registers. The unwind data names the handler above.
asm(R"(
  .text
  .p2align 4
  .globl orvane_guarded_plugin_call
  .def orvane_guarded_plugin_call; .scl 2; .type 32; .endef
  .seh_proc orvane_guarded_plugin_call
orvane_guarded_plugin_call:
  pushq %rbp
  .seh_pushreg %rbp
  pushq %rbx
  .seh_pushreg %rbx
  subq $56, %rsp
  .seh_stackalloc 56
  .seh_endprologue
  .seh_handler orvane_plugin_guard_handler, @except
  movq %rcx, %rbx
  movq 8(%rbx), %rcx
  movq %rcx, %xmm0
  movq 16(%rbx), %rdx
  movq %rdx, %xmm1
  movq 24(%rbx), %r8
  movq %r8, %xmm2
  movq 32(%rbx), %r9
  movq %r9, %xmm3
  movq 40(%rbx), %rax
  movq %rax, 32(%rsp)
  movq 48(%rbx), %rax
  movq %rax, 40(%rsp)
  callq *(%rbx)
  movq %rax, 56(%rbx)
  movq %xmm0, 64(%rbx)
  addq $56, %rsp
  popq %rbx
  popq %rbp
  retq
  .seh_endproc
)");

extern "C" void orvane_guarded_plugin_call(orvane::PluginCallRecord* call) noexcept;

namespace orvane {

void invoke_plugin(PluginCallRecord& call) noexcept { orvane_guarded_plugin_call(&call); }

}  // namespace orvane
