// Every call the worker makes into plug-in code goes through `call_plugin`: it names the call for
// the crash handler and, under Windows, runs it inside a guard frame whose exception handler
// sees every exception the plug-in lets escape (after the plug-in's own handlers declined it).
// Marking is one relaxed store before and one after the call: no allocation, no system call.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "vst2/vst2.hpp"

namespace orvane {

// The routine shapes the worker calls; the portable engine casts back to the one named.
// `one_pointer`: one pointer in, one machine word out (the system's message dispatch, which runs
// the plug-in's window procedures).
enum class PluginSignature : std::uint8_t {
  entry,
  dispatcher,
  process,
  set_parameter,
  get,
  one_pointer
};

// One call, packed so that a routine of any of those shapes can be entered from one place.
// Integer and pointer arguments are stored as they are, a float in the low 32 bits of its slot;
// the results are the integer and the floating-point return registers.
struct PluginCallRecord {
  using Routine = void (*)();  // any routine; cast back to its own type before the call
  Routine function = nullptr;
  std::uint64_t arguments[6] = {};
  std::uint64_t integer_result = 0;
  std::uint64_t float_result = 0;
  PluginSignature signature = PluginSignature::dispatcher;
};

// Runs the call. Under Windows the guard frame's handler hands an escaping exception to the
// crash listener; without a listener, or elsewhere, the exception goes on as usual.
void invoke_plugin(PluginCallRecord& call) noexcept;

// Told about an exception that escaped a plug-in call, on the thread that made the call; it
// normally ends the process. Set once at start-up, before any plug-in is loaded.
using PluginCrashListener = void (*)(std::uint32_t code) noexcept;
void set_plugin_crash_listener(PluginCrashListener listener) noexcept;

// The name of the call into the plug-in the main thread is in ("effOpen", "processReplacing",
// ...), or null between calls. Only the main thread calls into the plug-in, so this is its
// state; the crash handler reads it on the thread that crashed.
const char* current_plugin_call() noexcept;

namespace plugin_call_detail {

extern std::atomic<const char*> current_call;

template <class T>
std::uint64_t pack(T value) noexcept {
  if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<std::uint32_t>(value);
  } else if constexpr (std::is_pointer_v<T>) {
    return std::bit_cast<std::uintptr_t>(value);
  } else {
    return static_cast<std::uint64_t>(value);  // sign-extended; the callee reads its own width
  }
}

template <class R>
R unpack(const PluginCallRecord& call) noexcept {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, float>) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(call.float_result));
  } else if constexpr (std::is_pointer_v<R>) {
    return std::bit_cast<R>(static_cast<std::uintptr_t>(call.integer_result));
  } else {
    return static_cast<R>(call.integer_result);
  }
}

// Names the call for as long as it runs; nested marks restore the outer name.
class Mark {
 public:
  explicit Mark(const char* name) noexcept
      : outer_(current_call.exchange(name, std::memory_order_relaxed)) {}
  ~Mark() { current_call.store(outer_, std::memory_order_relaxed); }
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;

 private:
  const char* outer_;
};

}  // namespace plugin_call_detail

// Calls `function(arguments...)` as the call named `name` (a string with static storage).
template <class R, class... A, class... B>
R call_plugin(const char* name, PluginSignature signature, R (*function)(A...),
              B... arguments) noexcept {
  static_assert(sizeof...(A) == sizeof...(B) && sizeof...(A) <= 6);
  PluginCallRecord call;
  call.function = reinterpret_cast<PluginCallRecord::Routine>(function);
  call.signature = signature;
  std::size_t slot = 0;
  ((call.arguments[slot++] = plugin_call_detail::pack(static_cast<A>(arguments))), ...);
  const plugin_call_detail::Mark mark(name);
  invoke_plugin(call);
  return plugin_call_detail::unpack<R>(call);
}

// The VST 2 name of a dispatcher opcode, for crash reports; "dispatcher" for others.
const char* dispatcher_opcode_name(std::int32_t opcode) noexcept;

}  // namespace orvane
