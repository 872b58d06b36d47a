// A plug-in that uses what a host offers beyond audio in and out: it asks for the time in every
// block, asks the process level and capability questions, changes its latency while it runs,
// sends MIDI back from its process call, and changes its own parameters from its process call
// and from a thread of its own. Any channel layout. The behaviour comes from the options in
// ORVANE_TEST_PLUGIN and every answer it gets goes to the ORVANE_TEST_PLUGIN_LOG call log
// (README.md in this folder lists both).
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_support.hpp"
#include "vst2/vst2.hpp"

namespace {

using namespace orvane::vst2;
namespace support = orvane::test_plugin_support;
using support::format;
using support::log_text;

constexpr std::int32_t kParameters = 4;

struct Config {
  std::int32_t inputs = 2;
  std::int32_t outputs = 2;
  std::int32_t time_mask = -1;  // audioMasterGetTime's value; -1: no time requests
  bool level = false;           // log the process level in every block
  std::string can_do;           // capability names separated by '+', asked at open
  std::int32_t latency = 0;     // set at the latency_block-th block (1-based)
  std::int32_t latency_block = 0;
  bool io_changed = false;      // call audioMasterIOChanged after changing the latency
  bool echo_midi = false;       // send every received event back at its frame
  std::int32_t automate_process = 0;  // parameter changes per process call (parameter 1)
  std::int32_t automate_thread = 0;   // changes made by a thread of its own (parameter 0)
  bool editor = false;                // says it has an editor (which draws nothing)
};

std::int32_t number(std::string_view text) {
  return static_cast<std::int32_t>(std::strtol(std::string(text).c_str(), nullptr, 0));
}

Config read_config() {
  Config c;
  support::for_each_option([&](std::string_view option) {
    const std::size_t equals = option.find('=');
    const std::string_view key = option.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : option.substr(equals + 1);
    if (key == "inputs") {
      c.inputs = number(value);
    } else if (key == "outputs") {
      c.outputs = number(value);
    } else if (key == "time") {
      c.time_mask = number(value);
    } else if (key == "level") {
      c.level = true;
    } else if (key == "cando") {
      c.can_do = std::string(value);
    } else if (key == "latency") {  // latency=FRAMES@BLOCK
      const std::size_t at = value.find('@');
      if (at == std::string_view::npos) return false;
      c.latency = number(value.substr(0, at));
      c.latency_block = number(value.substr(at + 1));
    } else if (key == "iochanged") {
      c.io_changed = true;
    } else if (key == "echo") {
      c.echo_midi = true;
    } else if (key == "automate") {
      c.automate_process = number(value);
    } else if (key == "automate_thread") {
      c.automate_thread = number(value);
    } else if (key == "editor") {
      c.editor = true;
    } else {
      return false;
    }
    return true;
  });
  return c;
}

struct Instance {
  Effect effect{};
  HostCallback host = nullptr;
  Config config;
  float values[kParameters] = {};
  std::int32_t blocks = 0;
  std::int32_t process_changes = 0;
  // What the last effProcessEvents delivered, for the echo.
  std::vector<MidiEvent> received;
  std::vector<MidiEvent> echoed;
  std::vector<MidiEvent*> echo_slots;
  HANDLE thread = nullptr;
  std::atomic<bool> stop{false};
};
static_assert(offsetof(Instance, effect) == 0);

Instance* instance(Effect* effect) { return reinterpret_cast<Instance*>(effect); }

std::intptr_t ask(Instance* self, std::int32_t opcode, std::int32_t index = 0,
                  std::intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f) {
  return self->host(&self->effect, opcode, index, value, ptr, opt);
}

// A gesture on `index`: begin, the value, end.
void automate(Instance* self, std::int32_t index, float value) {
  ask(self, audioMasterBeginEdit, index);
  ask(self, audioMasterAutomate, index, 0, nullptr, value);
  ask(self, audioMasterEndEdit, index);
}

// Parameter 0 moves through automate_thread values, k / automate_thread, from its own thread.
DWORD WINAPI automation_thread(void* parameter) {
  Instance* self = static_cast<Instance*>(parameter);
  const std::int32_t count = self->config.automate_thread;
  for (std::int32_t k = 1; k <= count && !self->stop.load(); ++k) {
    automate(self, 0, static_cast<float>(k) / static_cast<float>(count));
    if (k % 64 == 0) Sleep(1);  // a pace a host collecting every few milliseconds keeps up with
  }
  log_text("thread done");
  return 0;
}

void log_time(Instance* self) {
  const auto* info = reinterpret_cast<const TimeInfo*>(
      ask(self, audioMasterGetTime, 0, self->config.time_mask));
  if (support::g_log == INVALID_HANDLE_VALUE) return;  // asked, as a benchmark wants it
  if (info == nullptr) {
    log_text("time null");
    return;
  }
  log_text(format("time pos=%.1f rate=%.1f ppq=%.6f tempo=%.3f bar=%.6f sig=%d/%d cycle=%.3f-%.3f "
                  "flags=0x%x",
                  info->samplePos, info->sampleRate, info->ppqPos, info->tempo, info->barStartPos,
                  info->timeSigNumerator, info->timeSigDenominator, info->cycleStartPos,
                  info->cycleEndPos, info->flags));
}

void send_echo(Instance* self) {
  if (self->received.empty()) return;
  self->echoed = self->received;
  self->echo_slots.clear();
  for (MidiEvent& event : self->echoed) self->echo_slots.push_back(&event);
  // The VstEvents header followed by as many slots as there are events.
  std::vector<std::uint8_t> list(offsetof(Events, events) + sizeof(MidiEvent*) * self->echoed.size());
  auto* events = reinterpret_cast<Events*>(list.data());
  events->num_events = static_cast<std::int32_t>(self->echoed.size());
  events->reserved = 0;
  std::memcpy(list.data() + offsetof(Events, events), self->echo_slots.data(),
              sizeof(MidiEvent*) * self->echo_slots.size());
  const std::intptr_t answer = ask(self, audioMasterProcessEvents, 0, 0, events);
  if (support::g_log != INVALID_HANDLE_VALUE) log_text(format("echo %d answer=%lld", events->num_events, static_cast<long long>(answer)));
  self->received.clear();
}

void process_replacing(Effect* effect, float** inputs, float** outputs, std::int32_t frames) {
  Instance* self = instance(effect);
  const Config& c = self->config;
  ++self->blocks;
  if (c.time_mask >= 0) log_time(self);
  if (c.level) {
    log_text(format("level %lld",
                    static_cast<long long>(ask(self, audioMasterGetCurrentProcessLevel))));
  }
  if (c.latency_block == self->blocks) {
    effect->initialDelay = c.latency;
    if (c.io_changed) {
      log_text(format("iochanged answer=%lld", static_cast<long long>(ask(self, audioMasterIOChanged))));
    }
  }
  for (std::int32_t k = 0; k < c.automate_process; ++k) {
    automate(self, 1, static_cast<float>(++self->process_changes % 1000) / 1000.0f);
  }
  if (c.echo_midi) send_echo(self);
  // Output k is input k mod inputs (silence without inputs) plus k / 64, so every channel shows
  // where it came from, times 1 + parameter 3 (a gain that changes only between calls).
  const float gain = 1.0f + self->values[3];
  for (std::int32_t k = 0; k < c.outputs; ++k) {
    for (std::int32_t i = 0; i < frames; ++i) {
      const float in = c.inputs > 0 ? inputs[k % c.inputs][i] : 0.0f;
      outputs[k][i] = (in + static_cast<float>(k) / 64.0f) * gain;
    }
  }
}

void stop_thread(Instance* self) {
  if (self->thread == nullptr) return;
  self->stop.store(true);
  WaitForSingleObject(self->thread, INFINITE);
  CloseHandle(self->thread);
  self->thread = nullptr;
}

std::intptr_t dispatcher(Effect* effect, std::int32_t opcode, std::int32_t index,
                         std::intptr_t value, void* ptr, float) {
  Instance* self = instance(effect);
  switch (opcode) {
    case effOpen: {
      std::string_view names = self->config.can_do;
      while (!names.empty()) {
        const std::size_t plus = names.find('+');
        const std::string name(names.substr(0, plus));
        names = plus == std::string_view::npos ? std::string_view{} : names.substr(plus + 1);
        log_text(format("cando %s=%lld", name.c_str(),
                        static_cast<long long>(ask(self, audioMasterCanDo, 0, 0,
                                                   const_cast<char*>(name.c_str())))));
      }
      if (self->config.level) {
        log_text(format("open level %lld",
                        static_cast<long long>(ask(self, audioMasterGetCurrentProcessLevel))));
      }
      if (self->config.time_mask >= 0) log_time(self);
      return 0;
    }
    case effMainsChanged:
      if (value == 1 && self->config.automate_thread > 0 && self->thread == nullptr) {
        self->thread = CreateThread(nullptr, 0, automation_thread, self, 0, nullptr);
      }
      if (value == 0) stop_thread(self);
      return 0;
    case effProcessEvents: {
      const auto* events = static_cast<const Events*>(ptr);
      for (std::int32_t i = 0; i < events->num_events; ++i) {
        self->received.push_back(*events->events[i]);
      }
      return 1;
    }
    case effGetParamName:
      std::snprintf(static_cast<char*>(ptr), 32, "P%d", index);
      return 0;
    case effClose:
      stop_thread(self);
      self->~Instance();
      ::operator delete(self);
      return 0;
    default:
      return 0;
  }
}

void set_parameter(Effect* effect, std::int32_t index, float value) {
  if (index >= 0 && index < kParameters) instance(effect)->values[index] = value;
}

float get_parameter(Effect* effect, std::int32_t index) {
  return index >= 0 && index < kParameters ? instance(effect)->values[index] : 0.0f;
}

}  // namespace

extern "C" __declspec(dllexport) Effect* VSTPluginMain(HostCallback host) {
  support::open_log();
  auto* self = new (::operator new(sizeof(Instance))) Instance();
  self->host = host;
  self->config = read_config();
  Effect& e = self->effect;
  e.magic = MAGIC;
  e.dispatcher = dispatcher;
  e.setParameter = set_parameter;
  e.getParameter = get_parameter;
  e.processReplacing = process_replacing;
  e.numParams = kParameters;
  e.numInputs = self->config.inputs;
  e.numOutputs = self->config.outputs;
  e.flags = 0x10 | (self->config.editor ? effFlagsHasEditor : 0);
  e.uniqueID = 0x6F48534C;
  e.version = 1;
  log_text(format("entry version=%lld", static_cast<long long>(host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f))));
  return &e;
}
