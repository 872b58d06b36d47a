// The per-thread record through which window messages and the plug-in's size requests reach
// the editor. Writers only record; the editor reads and clears the record when it pumps, so no
// callback ever changes the window while the worker is inside another call.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace orvane {

// Largest client width or height, in pixels, that a size request may ask for.
inline constexpr std::uint32_t MAX_EDITOR_EXTENT = 8192;

struct Signals {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pending_resize;  // width, height
  bool window_open = false;
  bool close_requested = false;
  bool window_destroyed = false;
};

// The calling thread's record; all clear on first use in a thread, never shared.
Signals& signals() noexcept;

// Records a size request if it is in range and the calling thread's record shows an open window
// that is not being closed. `height` is pointer-sized because it arrives in the host callback's
// value argument. Returns whether the size was recorded.
bool request_resize(std::uint32_t width, std::intptr_t height) noexcept;

}  // namespace orvane
