// A plug-in that fails the way real ones do, for the tests of the tool's validator and renderer:
// it crashes or hangs in processReplacing, is slow, or hands back a state that changes every time
// it is loaded. Otherwise a 2-in/2-out pass-through with two parameters. The behaviour comes from
// ORVANE_MISBEHAVING_PLUGIN (README.md in this folder lists the options).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "plugin_support.hpp"
#include "vst2/vst2.hpp"

namespace {

using namespace orvane::vst2;
namespace support = orvane::test_plugin_support;

struct Config {
  bool crash_in_process = false;
  bool hang_in_process = false;
  bool drifting_state = false;
  DWORD process_sleep_ms = 0;
};

// Options it does not know are ignored.
void apply(Config& config, std::string_view option) {
  if (option == "crash=process") config.crash_in_process = true;
  if (option == "hang=process") config.hang_in_process = true;
  if (option == "state=drift") config.drifting_state = true;
  if (option.starts_with("sleep=")) {
    config.process_sleep_ms = std::strtoul(std::string(option.substr(6)).c_str(), nullptr, 10);
  }
}

Config read_config() {
  Config config;
  const std::string text = support::environment_a("ORVANE_MISBEHAVING_PLUGIN");
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    apply(config, std::string_view(text).substr(at, comma - at));
    at = comma + 1;
  }
  return config;
}

constexpr std::int32_t kParameters = 2;

struct Instance {
  Effect effect{};
  Config config;
  float values[kParameters] = {0.5f, 0.5f};
  // The state: a load stores one more than it was given, so no saved state survives a load.
  std::uint32_t generation = 0;
};
static_assert(offsetof(Instance, effect) == 0);

Instance* instance(Effect* effect) { return reinterpret_cast<Instance*>(effect); }

[[noreturn]] void crash() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  std::abort();
}

void process_replacing(Effect* effect, float** inputs, float** outputs, std::int32_t frames) {
  const Config& config = instance(effect)->config;
  if (config.crash_in_process) crash();
  while (config.hang_in_process) Sleep(1000);
  if (config.process_sleep_ms > 0) Sleep(config.process_sleep_ms);
  for (int c = 0; c < 2; ++c) {
    std::memcpy(outputs[c], inputs[c], sizeof(float) * static_cast<std::size_t>(frames));
  }
}

void set_parameter(Effect* effect, std::int32_t index, float value) {
  if (index >= 0 && index < kParameters) instance(effect)->values[index] = value;
}

float get_parameter(Effect* effect, std::int32_t index) {
  return index >= 0 && index < kParameters ? instance(effect)->values[index] : 0.0f;
}

std::intptr_t dispatcher(Effect* effect, std::int32_t opcode, std::int32_t index,
                         std::intptr_t value, void* ptr, float) {
  Instance* self = instance(effect);
  switch (opcode) {
    case effClose:
      delete self;
      return 0;
    case effGetParamName:
      std::strcpy(static_cast<char*>(ptr), index == 0 ? "Level" : "Tone");
      return 0;
    case effGetParamDisplay:
      std::strcpy(static_cast<char*>(ptr),
                  support::format("%.2f", static_cast<double>(self->values[index % 2])).c_str());
      return 0;
    case effGetChunk:
      *static_cast<void**>(ptr) = &self->generation;
      return sizeof self->generation;
    case effSetChunk:
      if (value == sizeof self->generation) {
        std::memcpy(&self->generation, ptr, sizeof self->generation);
        ++self->generation;
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

extern "C" __declspec(dllexport) Effect* VSTPluginMain(HostCallback) {
  auto* self = new (std::nothrow) Instance;
  if (self == nullptr) return nullptr;
  self->config = read_config();
  Effect& e = self->effect;
  e.magic = MAGIC;
  e.dispatcher = dispatcher;
  e.setParameter = set_parameter;
  e.getParameter = get_parameter;
  e.processReplacing = process_replacing;
  e.numParams = kParameters;
  e.numInputs = 2;
  e.numOutputs = 2;
  e.flags = self->config.drifting_state ? effFlagsProgramChunks : 0;
  e.uniqueID = 0x4F4D6973;  // 'OMis'
  e.version = 1;
  return &e;
}
