// The top-level window that holds the plug-in's native editor: created on request, pumped on the
// main thread between requests, resized when the plug-in asks, torn down on every close.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace orvane {

struct Plugin;

// The window procedure of the editor class: close and destroy messages only mark the calling
// thread's SIGNALS; every other message goes to the default procedure.
LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept;

// One editor window and its class registration. Move-only; destroying it destroys the window
// (unless the system already has, as SIGNALS records) and then unregisters the class.
class Window {
 public:
  Window(std::wstring class_name, HWND hwnd, HINSTANCE instance) noexcept;
  Window(Window&& other) noexcept;
  Window& operator=(Window&&) = delete;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  HWND hwnd() const noexcept { return hwnd_; }

 private:
  std::wstring class_name_;  // kept for UnregisterClassW
  HWND hwnd_;                // null once moved from
  HINSTANCE instance_;       // the module the class was registered with
};

class Editor {
 public:
  Editor() = default;
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;
  // A window still present is removed without effEditClose: no plug-in is at hand here.
  ~Editor();

  // Opens a window when none is open (true) or closes the open one (false).
  std::expected<bool, std::string> toggle(const std::string& title, const Plugin& plugin);
  // Closes the window if one is open, the plug-in getting effEditClose first.
  void hide(const Plugin& plugin);
  // One pass of message handling, resizing and idle; nothing when no window is open.
  void pump(const Plugin& plugin);
  bool has_window() const { return window_.has_value(); }

 private:
  using Clock = std::chrono::steady_clock;

  std::expected<bool, std::string> open(const std::string& title, const Plugin& plugin);
  // Everything of a close after effEditClose: window, class, SIGNALS, idle time.
  void release_window() noexcept;

  std::optional<Window> window_;
  std::optional<Clock::time_point> last_idle_;  // absent: the next pump idles at once
};

}  // namespace orvane
