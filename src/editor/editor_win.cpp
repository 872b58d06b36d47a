// The editor window on Win32. Every windowing function comes from user32.dll loaded at run time:
// an executable that imports user32 statically makes Wine load ucrtbase.dll before main, and
// ucrtbase then keeps the original standard output handle that the protocol output claims.
#include <windows.h>

#include <bit>
#include <utility>

#include "core/fail.hpp"
#include "editor/editor.hpp"
#include "vst2/plugin_call.hpp"
#include "vst2/signals.hpp"
#include "vst2/vst2.hpp"
#include "win32/system_error.hpp"
#include "win32/wide.hpp"

namespace orvane {
namespace {

constexpr wchar_t CLASS_NAME[] = L"OrvaneVst2Editor";
// WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX: captioned, not resizable, close and minimise buttons.
constexpr DWORD EDITOR_WINDOW_STYLE = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
static_assert(EDITOR_WINDOW_STYLE == 0x00CA0000);
constexpr int INITIAL_WIDTH = 640;
constexpr int INITIAL_HEIGHT = 480;
constexpr std::chrono::milliseconds EDITOR_IDLE_INTERVAL(15);
constexpr int MAX_MESSAGES_PER_PUMP = 128;

// The user32 functions the editor calls, resolved once.
struct User32 {
  decltype(&::RegisterClassW) register_class;
  decltype(&::UnregisterClassW) unregister_class;
  decltype(&::CreateWindowExW) create_window;
  decltype(&::DestroyWindow) destroy_window;
  decltype(&::DefWindowProcW) def_window_proc;
  decltype(&::PeekMessageW) peek_message;
  decltype(&::TranslateMessage) translate_message;
  decltype(&::DispatchMessageW) dispatch_message;
  decltype(&::AdjustWindowRectEx) adjust_window_rect;
  decltype(&::SetWindowPos) set_window_pos;
  decltype(&::ShowWindow) show_window;
  decltype(&::SetForegroundWindow) set_foreground_window;
};

struct User32Load {
  User32 functions{};
  DWORD error = ERROR_SUCCESS;  // why loading failed; the table is unusable then
};

template <class Function>
bool resolve(HMODULE module, const char* name, Function& out) {
  FARPROC found = GetProcAddress(module, name);
  out = std::bit_cast<Function>(found);
  return found != nullptr;
}

User32Load load_user32() {
  User32Load load;
  // Only the system's own copy; kept loaded for the life of the process.
  HMODULE module = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  User32& f = load.functions;
  const bool resolved = module != nullptr && resolve(module, "RegisterClassW", f.register_class) &&
                        resolve(module, "UnregisterClassW", f.unregister_class) &&
                        resolve(module, "CreateWindowExW", f.create_window) &&
                        resolve(module, "DestroyWindow", f.destroy_window) &&
                        resolve(module, "DefWindowProcW", f.def_window_proc) &&
                        resolve(module, "PeekMessageW", f.peek_message) &&
                        resolve(module, "TranslateMessage", f.translate_message) &&
                        resolve(module, "DispatchMessageW", f.dispatch_message) &&
                        resolve(module, "AdjustWindowRectEx", f.adjust_window_rect) &&
                        resolve(module, "SetWindowPos", f.set_window_pos) &&
                        resolve(module, "ShowWindow", f.show_window) &&
                        resolve(module, "SetForegroundWindow", f.set_foreground_window);
  if (resolved) return load;
  // The table must never pass as usable, even if the system gave no reason.
  const DWORD error = GetLastError();
  load.error = error != ERROR_SUCCESS ? error : ERROR_PROC_NOT_FOUND;
  return load;
}

// Loaded on the first editor open, long after start-up has claimed the standard output.
const User32Load& user32_load() {
  static const User32Load load = load_user32();
  return load;
}

// Only called once a window exists, so the table has loaded.
const User32& user32() { return user32_load().functions; }

void reset_signals(bool window_open) noexcept {
  Signals& record = signals();
  record.pending_resize.reset();
  record.window_open = window_open;
  record.close_requested = false;
  record.window_destroyed = false;
}

// Gives the window a client area of exactly width × height, keeping its position; sizes out of
// range and a failed frame computation change nothing.
void apply_client_size(HWND hwnd, long long width, long long height) noexcept {
  if (width < 1 || width > MAX_EDITOR_EXTENT || height < 1 || height > MAX_EDITOR_EXTENT) return;
  RECT frame{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  if (!user32().adjust_window_rect(&frame, EDITOR_WINDOW_STYLE, FALSE, 0)) return;
  user32().set_window_pos(hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                          SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE);
}

// The size the open sequence applies: a request made during effEditOpen/effEditGetRect wins
// over the reported rectangle.
std::optional<std::pair<long long, long long>> open_size(const vst2::ERect* rect) {
  if (auto requested = std::exchange(signals().pending_resize, std::nullopt)) {
    return std::pair<long long, long long>(requested->first, requested->second);
  }
  if (rect == nullptr) return std::nullopt;
  return std::pair<long long, long long>(rect->right - rect->left, rect->bottom - rect->top);
}

// The window procedure of the editor class: close and destroy messages only mark the calling
// thread's SIGNALS; every other message goes to the default procedure.
LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  Signals& record = signals();
  switch (message) {
    case WM_CLOSE:
      // Not destroyed here: the pump closes it, effEditClose first.
      record.close_requested = true;
      return 0;
    case WM_NCDESTROY:
      record.close_requested = true;
      record.window_destroyed = true;
      break;
    default:
      break;
  }
  return user32().def_window_proc(hwnd, message, wparam, lparam);
}

}  // namespace

// Move-only; destroying it destroys the window (unless the system already has, as SIGNALS
// records) and then unregisters the class.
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

Window::Window(std::wstring class_name, HWND hwnd, HINSTANCE instance) noexcept
    : class_name_(std::move(class_name)), hwnd_(hwnd), instance_(instance) {}

Window::Window(Window&& other) noexcept
    : class_name_(std::move(other.class_name_)),
      hwnd_(std::exchange(other.hwnd_, nullptr)),
      instance_(other.instance_) {}

Window::~Window() {
  if (hwnd_ == nullptr) return;
  // 1. The window, unless WM_NCDESTROY showed that it is gone already.
  if (!signals().window_destroyed) user32().destroy_window(hwnd_);
  // 2. The class registration; 3. the class name buffer, with the members.
  user32().unregister_class(class_name_.c_str(), instance_);
}

Editor::Editor() noexcept = default;

Editor::~Editor() {
  // The close sequence without effEditClose; the session's shutdown hides the editor first, so
  // normally there is nothing left to do.
  if (window_) release_window();
}

std::expected<bool, std::string> Editor::toggle(const std::string& title, const LoadedPlugin& plugin) {
  if (window_) {
    hide(plugin);
    return false;
  }
  return open(title, plugin);
}

std::expected<bool, std::string> Editor::open(const std::string& title, const LoadedPlugin& plugin) {
  std::wstring wide_title = to_wide(title);
  std::wstring class_name = CLASS_NAME;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (instance == nullptr) return fail("Get editor module: " + last_system_error_text());
  const User32Load& load = user32_load();
  if (load.error != ERROR_SUCCESS) {
    return fail("Register editor class: " + system_error_text(load.error));
  }
  WNDCLASSW window_class{};  // style 0, no extra bytes, icon, cursor, brush or menu
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = class_name.c_str();
  if (user32().register_class(&window_class) == 0) {
    return fail("Register editor class: " + last_system_error_text());
  }
  HWND hwnd = user32().create_window(0, class_name.c_str(), wide_title.c_str(), EDITOR_WINDOW_STYLE,
                                     CW_USEDEFAULT, CW_USEDEFAULT, INITIAL_WIDTH, INITIAL_HEIGHT,
                                     nullptr, nullptr, instance, nullptr);
  if (hwnd == nullptr) {
    std::string error = last_system_error_text();  // before the unregistering overwrites it
    user32().unregister_class(class_name.c_str(), instance);
    return fail("Create editor window: " + error);
  }
  wide_title = std::wstring();
  window_ = std::make_unique<Window>(std::move(class_name), hwnd, instance);
  reset_signals(true);  // size requests are accepted from here on

  plugin.dispatch_editor(vst2::effEditOpen, hwnd);
  vst2::ERect* rect = nullptr;
  plugin.dispatch_editor(vst2::effEditGetRect, &rect);
  if (auto size = open_size(rect)) apply_client_size(hwnd, size->first, size->second);

  user32().show_window(hwnd, SW_SHOW);
  if (!user32().set_window_pos(hwnd, nullptr, 0, 0, 0, 0,
                               SWP_SHOWWINDOW | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE)) {
    std::string error = "Show editor window: " + last_system_error_text();
    hide(plugin);
    return fail(std::move(error));
  }
  user32().set_foreground_window(hwnd);
  last_idle_.reset();  // the first pump idles at once
  return true;
}

void Editor::hide(const LoadedPlugin& plugin) {
  if (!window_) return;
  plugin.dispatch_editor(vst2::effEditClose, nullptr);
  release_window();
}

void Editor::release_window() noexcept {
  // Taken out first, so the editor holds no window while it is being destroyed.
  std::unique_ptr<Window> closing = std::move(window_);
  closing.reset();  // DestroyWindow unless destroyed, UnregisterClassW
  // Destroying the window sent WM_NCDESTROY, which marked the record again.
  reset_signals(false);
  last_idle_.reset();
}

void Editor::pump(const LoadedPlugin& plugin) {
  if (!window_) return;
  MSG message;
  for (int dispatched = 0; dispatched < MAX_MESSAGES_PER_PUMP &&
                           user32().peek_message(&message, nullptr, 0, 0, PM_REMOVE);
       ++dispatched) {
    user32().translate_message(&message);
    // The plug-in's window procedures run in here: a crash in them is a crash in plug-in code.
    call_plugin("the editor's window procedure", PluginSignature::one_pointer,
                user32().dispatch_message, &message);
  }
  if (signals().close_requested) {
    hide(plugin);  // no resize and no idle in this pass
    return;
  }
  if (auto size = std::exchange(signals().pending_resize, std::nullopt)) {
    apply_client_size(window_->hwnd(), size->first, size->second);
  }
  const Clock::time_point now = Clock::now();
  if (last_idle_ && now - *last_idle_ < EDITOR_IDLE_INTERVAL) return;
  last_idle_ = now;
  plugin.dispatch_editor(vst2::effEditIdle, nullptr);
}

}  // namespace orvane
