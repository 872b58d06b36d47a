// orvane_gain: a small stereo gain effect, written as an example of the plug-in side of the
// VST 2 interface. It shows the parts every effect needs:
//   1. an exported entry point that hands the host an effect record (Effect),
//   2. a dispatcher that answers the host's opcodes,
//   3. setParameter/getParameter for normalised (0..1) parameter values,
//   4. processReplacing, which writes one block of output audio from one block of input.
// Parameters: "Gain" (-60 dB .. +12 dB, default 0 dB), "Mix" (dry/wet, %), "Phase"
// (Normal/Inverted). No editor and no state chunk: the host saves the three values itself.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>

#include "session/vst2.hpp"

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
  float current_gain = 1.0f;  // the gain the last block ended with, for click-free changes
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
      // Editor section: a plug-in with its own window sets effFlagsHasEditor in the effect's
      // flags and answers effEditGetRect, effEditOpen, effEditClose and effEditIdle here.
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
  e.flags = 0;         // no editor, no chunks, not an instrument
  e.initialDelay = 0;  // a gain adds no latency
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
