// The routine handed to the plug-in's entry point. It answers the interface version, the sample
// rate and block size of the current open, and forwards editor size requests to the calling
// thread's editor signals; every other request gets 0.
#pragma once

#include <atomic>
#include <cstdint>

#include "session/vst2.hpp"

namespace orvane {

// Integer part of the sample rate and the block size of the latest open that got past its
// checks; 0 before that. Written on the main thread before any plug-in code of that open runs,
// read from any thread: relaxed loads and stores suffice.
extern std::atomic<std::uint32_t> SAMPLE_RATE;
extern std::atomic<std::uint32_t> BLOCK_SIZE;

inline constexpr std::intptr_t HOST_VST_VERSION = 2400;

// Reads neither `effect`, `ptr` nor `opt`, so it answers alike before, during and after the
// entry point, for any effect pointer. Never throws into plug-in code.
std::intptr_t host_callback(vst2::Effect* effect, std::int32_t opcode, std::int32_t index,
                            std::intptr_t value, void* ptr, float opt) noexcept;

}  // namespace orvane
