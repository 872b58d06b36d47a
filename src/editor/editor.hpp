// The top-level window that holds the plug-in's native editor: created on request, pumped on the
// main thread between requests, resized when the plug-in asks, torn down on every close. The
// window itself is the platform's (editor_win.cpp); elsewhere no editor can be opened.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vst2/plugin.hpp"

namespace orvane {

// One editor window and its class registration; defined by the platform file.
class Window;

// Main thread only, like every call into the plug-in.
class Editor {
 public:
  Editor() noexcept;
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;
  // A window still present is removed without effEditClose: no plug-in is at hand here.
  ~Editor();

  // Opens a window when none is open (true) or closes the open one (false).
  std::expected<bool, std::string> toggle(const std::string& title, const LoadedPlugin& plugin);
  // Closes the window if one is open, the plug-in getting effEditClose first.
  void hide(const LoadedPlugin& plugin);
  // One pass of message handling, resizing and idle; nothing when no window is open.
  void pump(const LoadedPlugin& plugin);
  bool has_window() const noexcept { return window_ != nullptr; }

 private:
  using Clock = std::chrono::steady_clock;

  std::expected<bool, std::string> open(const std::string& title, const LoadedPlugin& plugin);
  // Everything of a close after effEditClose: window, class, SIGNALS, idle time.
  void release_window() noexcept;

  std::unique_ptr<Window> window_;
  std::optional<Clock::time_point> last_idle_;  // absent: the next pump idles at once
};

}  // namespace orvane
