#include "vst2/signals.hpp"

namespace orvane {
namespace {

// Trivially destructible, so every thread gets it constant-initialised without a guard; a
// plug-in's own threads only ever see their own, never-opened record.
thread_local Signals signals_of_thread;

bool in_extent(std::intptr_t extent) noexcept { return extent >= 1 && extent <= MAX_EDITOR_EXTENT; }

}  // namespace

Signals& signals() noexcept { return signals_of_thread; }

bool request_resize(std::uint32_t width, std::intptr_t height) noexcept {
  // The extent test also rules out heights that do not fit 32 bits.
  if (!in_extent(width) || !in_extent(height)) return false;
  Signals& record = signals_of_thread;
  if (!record.window_open || record.close_requested || record.window_destroyed) return false;
  record.pending_resize = {width, static_cast<std::uint32_t>(height)};
  return true;
}

}  // namespace orvane
