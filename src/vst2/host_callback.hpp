// The routine handed to the plug-in's entry point. It answers the interface version, the sample
// rate and block size of the current open, and forwards editor size requests to the calling
// thread's editor signals; what a controller was granted at open is answered by the host
// services (host_services.hpp), and every other request gets 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vst2/vst2.hpp"

namespace orvane {

// Integer part of the sample rate and the block size of the latest open that got past its
// checks; 0 before that. Written on the main thread before any plug-in code of that open runs,
// read from any thread: relaxed loads and stores suffice.
extern std::atomic<std::uint32_t> current_sample_rate;
extern std::atomic<std::uint32_t> current_block_size;

// Sets both for an open that passed its checks: the sample rate truncated toward zero.
inline void publish_settings(double sample_rate, std::size_t block_size) noexcept {
  current_sample_rate.store(static_cast<std::uint32_t>(sample_rate), std::memory_order_relaxed);
  current_block_size.store(static_cast<std::uint32_t>(block_size), std::memory_order_relaxed);
}

inline constexpr std::intptr_t HOST_VST_VERSION = 2400;

// Whether the host's vendor, product and version questions (opcodes 32, 33, 34) get this
// project's answers; without it they get 0 like every other unanswered opcode. Written on the
// main thread before the DLL is loaded, as the two values above.
extern std::atomic<bool> identity_answers;
inline constexpr char HOST_VENDOR[] = "Orvane";
inline constexpr char HOST_PRODUCT[] = "Orvane VST2 worker";
inline constexpr std::intptr_t HOST_VENDOR_VERSION = 100;  // 0.1.0

// Without the host services granted (host_services.hpp) it reads neither `effect` nor `opt`, and
// `ptr` only to write the vendor and product texts when those are answered, so it answers alike
// before, during and after the entry point, for any effect pointer. Any thread may call it: it
// reads the two values above and
// the calling thread's own editor signals, and owns nothing the plug-in passes. Never throws into
// plug-in code.
std::intptr_t host_callback(vst2::Effect* effect, std::int32_t opcode, std::int32_t index,
                            std::intptr_t value, void* ptr, float opt) noexcept;

}  // namespace orvane
