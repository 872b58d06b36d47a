// orvane_gain: a small stereo gain effect, written as an example of the plug-in side of the
// VST 2 interface. It shows the parts every effect needs:
//   1. an exported entry point that hands the host an effect record (Effect),
//   2. a dispatcher that answers the host's opcodes,
//   3. setParameter/getParameter for normalised (0..1) parameter values,
//   4. processReplacing, which writes one block of output audio from one block of input,
//   5. a native editor: a plain GDI panel that shows the parameter values, drawn into a child
//      window of the window the host hands over with effEditOpen.
// Parameters: "Gain" (-60 dB .. +12 dB, default 0 dB), "Mix" (dry/wet, %), "Phase"
// (Normal/Inverted). No state chunk: the host saves the three values itself.
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>

#include "vst2/vst2.hpp"

namespace {

using namespace orvane::vst2;

// ---------------------------------------------------------------------------------------------
// Parameters. The host only ever sees normalised values in 0..1; the plug-in maps them to its
// own units for processing and for the texts it shows.

enum Parameter : std::int32_t { kGain, kMix, kPhase, kNumParameters };

constexpr float kMinDb = -60.0f;
constexpr float kMaxDb = 12.0f;

float normalised_to_db(float value) { return kMinDb + value * (kMaxDb - kMinDb); }
constexpr float db_to_normalised(float db) { return (db - kMinDb) / (kMaxDb - kMinDb); }
float db_to_amplitude(float db) { return std::pow(10.0f, db / 20.0f); }
bool is_inverted(float phase_value) { return phase_value >= 0.5f; }

constexpr float kDefaults[kNumParameters] = {db_to_normalised(0.0f), 1.0f, 0.0f};

// The host hands buffers of differing sizes for texts; short texts fit all of them.
constexpr std::size_t kTextBytes = 25;

void copy_text(void* buffer, const char* text) {
  if (buffer != nullptr) std::snprintf(static_cast<char*>(buffer), kTextBytes, "%s", text);
}

// ---------------------------------------------------------------------------------------------
// The plug-in instance. The effect record is the first member, so the Effect* the host passes
// back into every call converts straight to the instance that owns it.

struct GainPlugin {
  Effect effect{};
  HostCallback host = nullptr;  // kept for completeness; this effect never needs to ask
  float values[kNumParameters] = {kDefaults[kGain], kDefaults[kMix], kDefaults[kPhase]};
  float current_gain = 1.0f;         // the gain the last block ended with, for click-free changes
  HWND editor = nullptr;             // the editor panel while the host shows it
  float shown[kNumParameters] = {};  // the values the panel last drew
};
static_assert(offsetof(GainPlugin, effect) == 0);

GainPlugin* instance(Effect* effect) { return reinterpret_cast<GainPlugin*>(effect); }

// The gain (with the phase sign) the current parameter values ask for.
float target_gain(const GainPlugin& plugin) {
  float gain = db_to_amplitude(normalised_to_db(plugin.values[kGain]));
  return is_inverted(plugin.values[kPhase]) ? -gain : gain;
}

// ---------------------------------------------------------------------------------------------
// Parameter texts (dispatcher opcodes effGetParamName, effGetParamLabel, effGetParamDisplay).

void parameter_name(std::int32_t index, void* buffer) {
  static const char* const kNames[kNumParameters] = {"Gain", "Mix", "Phase"};
  if (index >= 0 && index < kNumParameters) copy_text(buffer, kNames[index]);
}

void parameter_label(std::int32_t index, void* buffer) {
  static const char* const kLabels[kNumParameters] = {"dB", "%", ""};
  if (index >= 0 && index < kNumParameters) copy_text(buffer, kLabels[index]);
}

void parameter_display(const GainPlugin& plugin, std::int32_t index, void* buffer) {
  char text[kTextBytes];
  switch (index) {
    case kGain:
      std::snprintf(text, sizeof text, "%.1f", normalised_to_db(plugin.values[kGain]));
      break;
    case kMix:
      std::snprintf(text, sizeof text, "%.0f", plugin.values[kMix] * 100.0f);
      break;
    case kPhase:
      std::snprintf(text, sizeof text, "%s",
                    is_inverted(plugin.values[kPhase]) ? "Inverted" : "Normal");
      break;
    default:
      return;
  }
  copy_text(buffer, text);
}

// ---------------------------------------------------------------------------------------------
// The editor (dispatcher opcodes effEditGetRect, effEditOpen, effEditIdle, effEditClose). The
// host owns the top-level window; the plug-in puts one child window of its own into it and
// paints it with GDI. Parameters change through the host, so at each effEditIdle the panel
// repaints when a value differs from what it last drew.

constexpr wchar_t kEditorClass[] = L"OrvaneGainEditor";
constexpr int kEditorWidth = 360;
constexpr int kEditorHeight = 180;
constexpr int kRowHeight = 40;
constexpr COLORREF kBackground = RGB(36, 40, 48);
constexpr COLORREF kBarTrack = RGB(64, 70, 82);
constexpr COLORREF kBarFill = RGB(90, 170, 230);
constexpr COLORREF kText = RGB(235, 238, 242);

// The module this code lives in, for registering the window class.
HINSTANCE this_module() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&this_module), &module);
  return module;
}

void fill(HDC dc, RECT area, COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  FillRect(dc, &area, brush);
  DeleteObject(brush);
}

void draw_text(HDC dc, const char* text, RECT area, UINT format) {
  DrawTextA(dc, text, -1, &area, format | DT_SINGLELINE | DT_VCENTER);
}

// One row: the name on the left, the value text on the right, a bar for the normalised value.
void paint_row(HDC dc, const GainPlugin& plugin, std::int32_t index, int top) {
  char name[kTextBytes] = {}, display[kTextBytes] = {}, label[kTextBytes] = {};
  parameter_name(index, name);
  parameter_display(plugin, index, display);
  parameter_label(index, label);
  char value[2 * kTextBytes];
  std::snprintf(value, sizeof value, "%s %s", display, label);
  draw_text(dc, name, RECT{16, top, 120, top + 22}, DT_LEFT);
  draw_text(dc, value, RECT{120, top, kEditorWidth - 16, top + 22}, DT_RIGHT);
  const int bar_left = 16, bar_right = kEditorWidth - 16, bar_top = top + 24;
  fill(dc, RECT{bar_left, bar_top, bar_right, bar_top + 6}, kBarTrack);
  const int filled = bar_left + static_cast<int>(plugin.values[index] * (bar_right - bar_left));
  fill(dc, RECT{bar_left, bar_top, filled, bar_top + 6}, kBarFill);
}

void paint_editor(HWND window, GainPlugin& plugin) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  RECT area;
  GetClientRect(window, &area);
  fill(dc, area, kBackground);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, kText);
  HFONT title_font =
      CreateFontW(-18, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Tahoma");
  HGDIOBJ previous_font = SelectObject(dc, title_font);
  draw_text(dc, "Orvane Gain", RECT{16, 8, kEditorWidth - 16, 36}, DT_LEFT);
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  DeleteObject(title_font);
  for (std::int32_t index = 0; index < kNumParameters; ++index) {
    paint_row(dc, plugin, index, 40 + index * kRowHeight);
    plugin.shown[index] = plugin.values[index];
  }
  SelectObject(dc, previous_font);
  EndPaint(window, &paint);
}

LRESULT CALLBACK editor_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    // The plug-in instance arrives as the creation parameter and stays with the window.
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* plugin = reinterpret_cast<GainPlugin*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_PAINT && plugin != nullptr) {
    paint_editor(window, *plugin);
    return 0;
  }
  if (message == WM_ERASEBKGND) return 1;  // WM_PAINT covers every pixel
  return DefWindowProcW(window, message, wparam, lparam);
}

std::intptr_t editor_rect(void* ptr) {
  static ERect rect{0, 0, kEditorHeight, kEditorWidth};  // top, left, bottom, right
  if (ptr == nullptr) return 0;
  *static_cast<ERect**>(ptr) = &rect;
  return 1;
}

std::intptr_t open_editor(GainPlugin& plugin, void* parent) {
  HINSTANCE module = this_module();
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = editor_proc;
  window_class.hInstance = module;
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.lpszClassName = kEditorClass;
  RegisterClassW(&window_class);  // fails harmlessly when another instance registered it
  plugin.editor =
      CreateWindowExW(0, kEditorClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, kEditorWidth,
                      kEditorHeight, static_cast<HWND>(parent), nullptr, module, &plugin);
  return plugin.editor != nullptr ? 1 : 0;
}

void idle_editor(GainPlugin& plugin) {
  if (plugin.editor == nullptr) return;
  for (std::int32_t index = 0; index < kNumParameters; ++index) {
    if (plugin.shown[index] != plugin.values[index]) {
      InvalidateRect(plugin.editor, nullptr, FALSE);
      return;
    }
  }
}

void close_editor(GainPlugin& plugin) {
  if (plugin.editor != nullptr) DestroyWindow(plugin.editor);
  plugin.editor = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The routines in the effect record.

void set_parameter(Effect* effect, std::int32_t index, float value) {
  if (index < 0 || index >= kNumParameters) return;
  // Hosts should send 0..1, but a plug-in is better off not trusting that.
  instance(effect)->values[index] = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
}

float get_parameter(Effect* effect, std::int32_t index) {
  if (index < 0 || index >= kNumParameters) return 0.0f;
  return instance(effect)->values[index];
}

// Output = dry * (1 - mix) + input * gain * mix. The gain moves linearly from the previous
// block's value to the new one across the block, so a parameter jump does not click.
void process_replacing(Effect* effect, float** inputs, float** outputs, std::int32_t frames) {
  GainPlugin& plugin = *instance(effect);
  const float mix = plugin.values[kMix];
  const float start = plugin.current_gain;
  const float end = target_gain(plugin);
  const float step = frames > 0 ? (end - start) / static_cast<float>(frames) : 0.0f;
  for (int channel = 0; channel < 2; ++channel) {
    const float* in = inputs[channel];
    float* out = outputs[channel];
    if (in == nullptr || out == nullptr) continue;  // hosts may leave channels out
    float gain = start;
    for (std::int32_t i = 0; i < frames; ++i) {
      gain += step;
      out[i] = in[i] * (1.0f - mix) + in[i] * gain * mix;
    }
  }
  plugin.current_gain = end;
}

std::intptr_t dispatcher(Effect* effect, std::int32_t opcode, std::int32_t index,
                         std::intptr_t /*value*/, void* ptr, float /*opt*/) {
  GainPlugin* plugin = instance(effect);
  switch (opcode) {
    case effOpen:
      plugin->current_gain = target_gain(*plugin);
      return 0;
    case effClose:
      // The last call the host makes: the instance frees itself here.
      close_editor(*plugin);
      delete plugin;
      return 0;
    case effGetParamName:
      parameter_name(index, ptr);
      return 0;
    case effGetParamLabel:
      parameter_label(index, ptr);
      return 0;
    case effGetParamDisplay:
      parameter_display(*plugin, index, ptr);
      return 0;
    case effMainsChanged:
      // Switched on (value 1) or off (value 0): start from the current gain without a ramp.
      plugin->current_gain = target_gain(*plugin);
      return 0;
    case effEditGetRect:
      return editor_rect(ptr);
    case effEditOpen:
      return open_editor(*plugin, ptr);
    case effEditIdle:
      idle_editor(*plugin);
      return 0;
    case effEditClose:
      close_editor(*plugin);
      return 0;
    default:
      // Sample rate, block size, start/stop and everything else: a gain needs none of it.
      return 0;
  }
}

GainPlugin* create_plugin(HostCallback host) {
  GainPlugin* plugin = new (std::nothrow) GainPlugin;
  if (plugin == nullptr) return nullptr;
  plugin->host = host;
  Effect& e = plugin->effect;
  e.magic = MAGIC;
  e.dispatcher = dispatcher;
  e.setParameter = set_parameter;
  e.getParameter = get_parameter;
  e.processReplacing = process_replacing;
  e.numPrograms = 0;
  e.numParams = kNumParameters;
  e.numInputs = 2;
  e.numOutputs = 2;
  e.flags = effFlagsHasEditor;  // an editor; no chunks, not an instrument
  e.initialDelay = 0;           // a gain adds no latency
  e.uniqueID = ('O' << 24) | ('r' << 16) | ('G' << 8) | 'n';
  e.version = 1;
  return plugin;
}

}  // namespace

// The entry point the host looks up by name. It may be called more than once (once per
// instance); each call returns a fresh effect, or null when the plug-in cannot start.
extern "C" __declspec(dllexport) Effect* VSTPluginMain(HostCallback host) {
  GainPlugin* plugin = create_plugin(host);
  return plugin != nullptr ? &plugin->effect : nullptr;
}
