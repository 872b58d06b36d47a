// A VST 2 effect with a native editor, for the worker's editor tests. It paints a child view
// into the window the host hands it, reports an editor rectangle and asks for editor sizes at
// chosen moments, as ORVANE_TEST_PLUGIN says; every dispatcher call, every size request's
// result and, at each effEditIdle, the host window's client size go to ORVANE_TEST_PLUGIN_LOG
// with a monotonic time stamp, so a test can check the exact editor sequence and its timing.
// README.md in this folder lists the options and the log lines.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin_support.hpp"
#include "vst2/vst2.hpp"

namespace {

using namespace orvane::vst2;
using namespace orvane::test_plugin_support;

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct Config {
  bool has_rect = false;
  Size rect;
  bool has_size_open = false;
  Size size_open;
  bool has_size_idle = false;
  Size size_idle;
  bool has_size_twice = false;
  Size size_twice[2];
  bool size_thread = false;
  int close_on_idle = 0;    // 0: never
  int destroy_on_idle = 0;  // 0: never
  int crash_on_idle = 0;    // 0: never
};

constexpr wchar_t kViewClass[] = L"OrvaneTestEditorView";
constexpr COLORREF kViewColour = RGB(32, 96, 160);

Config g_config;
HostCallback g_host = nullptr;
Effect g_effect{};
ERect g_rect{};
HINSTANCE g_module = nullptr;
HWND g_parent = nullptr;
HWND g_view = nullptr;
int g_idles = 0;

// ---------------------------------------------------------------------------------------------
// Call log

// Microseconds of the system's monotonic counter.
long long now_us() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  const long long f = frequency.QuadPart;
  return counter.QuadPart / f * 1'000'000 + counter.QuadPart % f * 1'000'000 / f;
}

bool is_editor_opcode(std::int32_t opcode) {
  return opcode == effEditGetRect || opcode == effEditOpen || opcode == effEditClose ||
         opcode == effEditIdle;
}

// ---------------------------------------------------------------------------------------------
// Configuration

bool parse_int(std::string_view text, std::int32_t& out) {
  std::string copy(text);
  if (copy.empty()) return false;
  char* end = nullptr;
  long long value = std::strtoll(copy.c_str(), &end, 0);
  if (*end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

bool parse_size(std::string_view text, Size& out) {
  std::size_t x = text.find('x');
  return x != std::string_view::npos && parse_int(text.substr(0, x), out.width) &&
         parse_int(text.substr(x + 1), out.height);
}

bool parse_count(std::string_view text, int& out) {
  std::int32_t value = 0;
  if (!parse_int(text, value) || value < 1) return false;
  out = value;
  return true;
}

bool apply_option(std::string_view option, Config& c) {
  if (option == "size_thread") return c.size_thread = true;
  if (option == "rect=none") {
    c.has_rect = false;
    return true;
  }
  std::size_t equals = option.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view key = option.substr(0, equals);
  std::string_view value = option.substr(equals + 1);
  if (key == "rect") return c.has_rect = parse_size(value, c.rect);
  if (key == "size_open") return c.has_size_open = parse_size(value, c.size_open);
  if (key == "size_idle") return c.has_size_idle = parse_size(value, c.size_idle);
  if (key == "size_twice") {
    std::size_t colon = value.find(':');
    return c.has_size_twice = colon != std::string_view::npos &&
                              parse_size(value.substr(0, colon), c.size_twice[0]) &&
                              parse_size(value.substr(colon + 1), c.size_twice[1]);
  }
  if (key == "close_on_idle") return parse_count(value, c.close_on_idle);
  if (key == "destroy_on_idle") return parse_count(value, c.destroy_on_idle);
  if (key == "crash_on_idle") return parse_count(value, c.crash_on_idle);
  return false;
}

Config read_config() {
  Config config;
  for_each_option([&](std::string_view option) { return apply_option(option, config); });
  return config;
}

// ---------------------------------------------------------------------------------------------
// Size requests

void request_size(Size size) {
  std::intptr_t result =
      g_host ? g_host(&g_effect, audioMasterSizeWindow, size.width, size.height, nullptr, 0.0f) : 0;
  log_text(format("host 15 %lld", static_cast<long long>(result)));
}

DWORD WINAPI size_request_thread(void*) {
  std::intptr_t result =
      g_host ? g_host(&g_effect, audioMasterSizeWindow, 500, 400, nullptr, 0.0f) : 0;
  log_text(format("host 15 %lld thread", static_cast<long long>(result)));
  return 0;
}

// Joined before effEditOpen returns, while the editor window is certainly open.
void run_size_request_thread() {
  if (!run_joined_thread(size_request_thread)) log_text("host 15 none thread");
}

// ---------------------------------------------------------------------------------------------
// The editor view: a child window painted in one colour with a line of text.

// Posted by crash_on_idle; the view crashes when the host dispatches it.
constexpr UINT kCrashMessage = WM_APP + 1;
volatile std::uintptr_t g_bad_address = 0x10;

LRESULT CALLBACK view_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kCrashMessage) {
    log_text("crash");
    *reinterpret_cast<volatile int*>(g_bad_address) = 1;
  }
  if (message != WM_PAINT) return DefWindowProcW(hwnd, message, wparam, lparam);
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  RECT area;
  GetClientRect(hwnd, &area);
  HBRUSH brush = CreateSolidBrush(kViewColour);
  FillRect(dc, &area, brush);
  DeleteObject(brush);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  DrawTextW(dc, L"Orvane test editor", -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  EndPaint(hwnd, &paint);
  return 0;
}

HWND root_window() { return g_parent != nullptr ? GetAncestor(g_parent, GA_ROOT) : nullptr; }

// The view always fills the host window's client area.
void fit_view(const RECT& client) {
  if (g_view == nullptr) return;
  RECT view;
  GetClientRect(g_view, &view);
  if (view.right != client.right || view.bottom != client.bottom) {
    MoveWindow(g_view, 0, 0, client.right, client.bottom, TRUE);
  }
}

void open_editor(void* parent) {
  g_parent = static_cast<HWND>(parent);
  g_idles = 0;
  WNDCLASSW view_class{};
  view_class.lpfnWndProc = view_proc;
  view_class.hInstance = g_module;
  view_class.lpszClassName = kViewClass;
  RegisterClassW(&view_class);
  RECT client{};
  GetClientRect(g_parent, &client);
  g_view = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, client.right,
                           client.bottom, g_parent, nullptr, g_module, nullptr);
  if (g_view == nullptr) log_text(format("view none %lu", GetLastError()));
  if (g_config.has_size_open) request_size(g_config.size_open);
  if (g_config.size_thread) run_size_request_thread();
}

void close_editor() {
  if (g_view != nullptr) DestroyWindow(g_view);  // already gone when the host window was
  g_view = nullptr;
  g_parent = nullptr;
  UnregisterClassW(kViewClass, g_module);
}

void log_client_size() {
  HWND root = root_window();
  RECT client{}, outer{};
  if (root == nullptr || !GetClientRect(root, &client) || !GetWindowRect(root, &outer)) {
    log_text("client none");
    return;
  }
  log_text(format("client %ld %ld window %ld %ld", client.right, client.bottom,
                  outer.right - outer.left, outer.bottom - outer.top));
  fit_view(client);
}

void idle_editor() {
  ++g_idles;
  log_client_size();
  const Config& c = g_config;
  if (g_idles == 1 && c.has_size_idle) request_size(c.size_idle);
  if (g_idles == 1 && c.has_size_twice) {
    request_size(c.size_twice[0]);
    request_size(c.size_twice[1]);
  }
  // What the caption's close button does: DefWindowProcW turns SC_CLOSE into WM_CLOSE.
  if (g_idles == c.close_on_idle) PostMessageW(root_window(), WM_SYSCOMMAND, SC_CLOSE, 0);
  if (g_idles == c.destroy_on_idle) DestroyWindow(root_window());
  if (g_idles == c.crash_on_idle) PostMessageW(g_view, kCrashMessage, 0, 0);
}

std::intptr_t get_rect(void* ptr) {
  if (!g_config.has_rect || ptr == nullptr) return 0;
  g_rect = ERect{0, 0, static_cast<std::int16_t>(g_config.rect.height),
                 static_cast<std::int16_t>(g_config.rect.width)};
  *static_cast<ERect**>(ptr) = &g_rect;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// The effect

void process_replacing(Effect*, float** inputs, float** outputs, std::int32_t frames) {
  for (int c = 0; c < 2; ++c) {
    if (outputs == nullptr || outputs[c] == nullptr) continue;
    const float* in = inputs != nullptr ? inputs[c] : nullptr;
    for (std::int32_t i = 0; i < frames; ++i) outputs[c][i] = in != nullptr ? in[i] : 0.0f;
  }
}

std::intptr_t dispatcher(Effect*, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                         void* ptr, float opt) {
  const long long micros = now_us();  // first, as close to the host's call as can be
  std::string line = format("dispatch %d %d %lld %.9g", opcode, index,
                            static_cast<long long>(value), static_cast<double>(opt));
  if (is_editor_opcode(opcode)) line += format(" t=%lld", micros);
  log_text(std::move(line));
  switch (opcode) {
    case effEditGetRect:
      return get_rect(ptr);
    case effEditOpen:
      open_editor(ptr);
      return 1;
    case effEditClose:
      close_editor();
      return 0;
    case effEditIdle:
      idle_editor();
      return 0;
    default:
      return 0;
  }
}

}  // namespace

extern "C" __declspec(dllexport) Effect* VSTPluginMain(HostCallback host) {
  open_log();
  log_text("entry");
  g_config = read_config();
  g_host = host;
  g_effect = Effect{};
  g_effect.magic = MAGIC;
  g_effect.dispatcher = dispatcher;
  g_effect.processReplacing = process_replacing;
  g_effect.numInputs = 2;
  g_effect.numOutputs = 2;
  g_effect.flags = effFlagsHasEditor;
  g_effect.uniqueID = 0x4F544564;  // 'OTEd'
  g_effect.version = 1;
  return &g_effect;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = module;
  if (reason == DLL_PROCESS_DETACH) orvane::test_plugin_support::close_log();
  return TRUE;
}
