// The LV2 UI of every bridged plug-in: it shows the plug-in's own editor window, which the
// worker makes (a Wine window on the host's display), and passes the parameter changes made
// there (and the plug-in's own changes while it processes) to the host through the control
// ports, with the host's touch feature around a gesture. It reaches the plug-in instance through the
// host's instance access (the UI and the plug-in share this library and the host's process),
// and has no widget of its own: the host drives it through the show and idle interfaces.
#include <lv2/instance-access/instance-access.h>
#include <lv2/ui/ui.h>

#include <chrono>
#include <cstring>
#include <string_view>

#include "lv2/bridge.hpp"

namespace orvane::lv2 {
namespace {

using namespace std::chrono_literals;

// How often the plug-in's changes are taken while the editor shows.
constexpr auto POLL_INTERVAL = 20ms;

struct Editor {
  Bridge* bridge = nullptr;
  LV2UI_Write_Function write = nullptr;
  LV2UI_Controller controller = nullptr;
  const LV2UI_Touch* touch = nullptr;
  bool shown = false;
  Clock::time_point next_poll{};
  std::vector<host::ParameterChange> changes;
};

Editor* editor(LV2UI_Handle handle) { return static_cast<Editor*>(handle); }

LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char*, const char*,
                         LV2UI_Write_Function write, LV2UI_Controller controller,
                         LV2UI_Widget* widget, const LV2_Feature* const* features) {
  void* instance = nullptr;
  const LV2UI_Touch* touch = nullptr;
  for (auto* const* f = features; f && *f; ++f) {
    if (std::strcmp((*f)->URI, LV2_INSTANCE_ACCESS_URI) == 0) instance = (*f)->data;
    if (std::strcmp((*f)->URI, LV2_UI__touch) == 0) touch = static_cast<const LV2UI_Touch*>((*f)->data);
  }
  if (instance == nullptr) return nullptr;  // the editor lives beside the instance only
  if (widget != nullptr) *widget = nullptr;
  return new Editor{.bridge = static_cast<Bridge*>(instance), .write = write,
                    .controller = controller, .touch = touch};
}

int show(LV2UI_Handle handle) {
  Editor& e = *editor(handle);
  if (e.shown) return 0;
  auto state = e.bridge->toggle_editor();
  if (state && !state->open) state = e.bridge->toggle_editor();  // it was open already
  if (!state || !state->open) return 1;
  e.shown = true;
  return 0;
}

int hide(LV2UI_Handle handle) {
  Editor& e = *editor(handle);
  if (!e.shown) return 0;
  e.shown = false;
  return e.bridge->hide_editor() ? 0 : 1;
}

// Parameters moved in the editor become control port values the host sets.
int idle(LV2UI_Handle handle) {
  Editor& e = *editor(handle);
  if (Clock::now() < e.next_poll) return 0;
  e.next_poll = Clock::now() + POLL_INTERVAL;
  e.changes.clear();
  e.bridge->take_plugin_changes(e.changes);
  const PortLayout& ports = e.bridge->config().ports;
  for (const host::ParameterChange& change : e.changes) {
    if (change.index >= ports.controls) continue;
    const std::uint32_t port = ports.control(change.index);
    if (change.kind != host::ParameterChange::Kind::value) {
      if (e.touch) e.touch->touch(e.touch->handle, port, change.kind == host::ParameterChange::Kind::begin);
      continue;
    }
    const float value = static_cast<float>(change.value);
    e.write(e.controller, port, sizeof value, 0, &value);
  }
  return 0;
}

void port_event(LV2UI_Handle, uint32_t, uint32_t, uint32_t, const void*) {}

void cleanup(LV2UI_Handle handle) {
  hide(handle);
  delete editor(handle);
}

const LV2UI_Show_Interface SHOW = {show, hide};
const LV2UI_Idle_Interface IDLE = {idle};

const void* extension_data(const char* uri) {
  if (std::string_view(uri) == LV2_UI__showInterface) return &SHOW;
  if (std::string_view(uri) == LV2_UI__idleInterface) return &IDLE;
  return nullptr;
}

// One UI for every bundle: its URI is the same in each.
const std::string EDITOR_URI = std::string(UI_URI);
const LV2UI_Descriptor DESCRIPTOR = {EDITOR_URI.c_str(), instantiate, cleanup, port_event,
                                     extension_data};

}  // namespace
}  // namespace orvane::lv2

extern "C" LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
  return index == 0 ? &orvane::lv2::DESCRIPTOR : nullptr;
}
