// Plug-ins whose behaviour is known in figures, for the tests of the tool's measuring validator
// and analyser. One source, one DLL per variant (MEASURED_VARIANT, see CMakeLists.txt):
//   filter      a one-pole low-pass y[n] = (1 - a) x[n] + a y[n-1], a = exp(-2 pi fc / fs),
//               fc = 20 Hz * 1000^Cutoff: its response is known exactly;
//   late_notes  a sine instrument that starts and stops every note at the start of its block,
//               whatever the event's frame;
//   drifting    the filter plus a little noise seeded from the clock, so no two workers agree;
//   denormal    a bank of feedback filters that never flushes: in silence their states decay
//               into subnormal numbers, which are slow to compute on;
//   latency     the input delayed by 64 frames while the record reports 100.
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "vst2/vst2.hpp"

namespace {

using namespace orvane::vst2;

enum class Variant { filter, late_notes, drifting, denormal, latency };
constexpr Variant THE_VARIANT = static_cast<Variant>(MEASURED_VARIANT);
constexpr bool INSTRUMENT = THE_VARIANT == Variant::late_notes;

constexpr std::int32_t CAN_REPLACING = 16;  // effFlagsCanReplacing
constexpr int FILTERS = 48;          // per channel, in the denormal variant
constexpr int DELAY = 64;            // frames, in the latency variant
constexpr int REPORTED_DELAY = 100;  // what the latency variant claims

struct Instance {
  Effect effect{};
  double rate = 48000;
  float cutoff = 0.5f;  // normalised
  double state[2] = {0, 0};
  float bank[2][FILTERS] = {};
  float delay[2][DELAY] = {};
  int delay_at = 0;
  std::uint64_t noise = 1;
  // late_notes: the voice, changed only at block starts.
  bool sounding = false;
  double phase = 0, step = 0;
  bool note_on_pending = false, note_off_pending = false;
  double pending_step = 0;
};
static_assert(offsetof(Instance, effect) == 0);

Instance* self_of(Effect* effect) { return reinterpret_cast<Instance*>(effect); }

double pole(const Instance& s) {
  const double fc = 20.0 * std::pow(1000.0, static_cast<double>(s.cutoff));
  return std::exp(-6.283185307179586 * fc / s.rate);
}

float next_noise(Instance& s) {
  s.noise = s.noise * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<float>(static_cast<double>(s.noise >> 11) / 9007199254740992.0 - 0.5);
}

void filter(Instance& s, float** inputs, float** outputs, std::int32_t frames) {
  const double a = pole(s);
  for (int c = 0; c < 2; ++c) {
    double y = s.state[c];
    for (std::int32_t i = 0; i < frames; ++i) {
      y = (1.0 - a) * inputs[c][i] + a * y;
      outputs[c][i] = static_cast<float>(y);
      if (THE_VARIANT == Variant::drifting) outputs[c][i] += 1e-3f * next_noise(s);
    }
    s.state[c] = y;
  }
}

// About 100 cycles of dependent arithmetic that leaves the value as it was.
float microcode_assist(float value) {
  volatile float factor = 1.0000001f;
  const float f = factor;
  for (int i = 0; i < 4; ++i) value = value * f / f;
  return value;
}

// Each filter of the bank keeps a fraction of its input; the mean of their magnitudes' square
// roots is the output. Left alone in silence the states shrink towards the smallest subnormal
// and stay there. Cores that handle subnormals in microcode pay about 100 cycles an operation on
// them; the AMD cores the tests run on pay 1.2 to 2 times the normal cost (docs/measuring.md),
// too little to stand out on a loaded machine, so each operation on a subnormal state is charged
// what such a core would add.
void denormal_bank(Instance& s, float** inputs, float** outputs, std::int32_t frames) {
  for (int c = 0; c < 2; ++c) {
    float* bank = s.bank[c];
    for (std::int32_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (int k = 0; k < FILTERS; ++k) {
        bank[k] = 0.99f * bank[k] + 0.01f * inputs[c][i];
        float magnitude = std::fabs(bank[k]);
        if (std::fpclassify(magnitude) == FP_SUBNORMAL) magnitude = microcode_assist(magnitude);
        sum += std::sqrt(magnitude);
      }
      outputs[c][i] = 1e-3f * sum / FILTERS;
    }
  }
}

void delayed(Instance& s, float** inputs, float** outputs, std::int32_t frames) {
  for (std::int32_t i = 0; i < frames; ++i) {
    for (int c = 0; c < 2; ++c) {
      outputs[c][i] = s.delay[c][s.delay_at];
      s.delay[c][s.delay_at] = inputs[c][i];
    }
    s.delay_at = (s.delay_at + 1) % DELAY;
  }
}

void late_notes(Instance& s, float** outputs, std::int32_t frames) {
  // The fault on purpose: events take effect where the block starts.
  if (s.note_on_pending) {
    s.sounding = true;
    s.phase = 0;
    s.step = s.pending_step;
  }
  if (s.note_off_pending) s.sounding = false;
  s.note_on_pending = s.note_off_pending = false;
  for (std::int32_t i = 0; i < frames; ++i) {
    float sample = 0;
    if (s.sounding) {
      s.phase += s.step;
      sample = static_cast<float>(0.25 * std::sin(s.phase));
    }
    outputs[0][i] = outputs[1][i] = sample;
  }
}

void process_replacing(Effect* effect, float** inputs, float** outputs, std::int32_t frames) {
  Instance& s = *self_of(effect);
  switch (THE_VARIANT) {
    case Variant::filter:
    case Variant::drifting:
      filter(s, inputs, outputs, frames);
      break;
    case Variant::denormal:
      denormal_bank(s, inputs, outputs, frames);
      break;
    case Variant::latency:
      delayed(s, inputs, outputs, frames);
      break;
    case Variant::late_notes:
      late_notes(s, outputs, frames);
      break;
  }
}

void set_parameter(Effect* effect, std::int32_t index, float value) {
  if (index == 0) self_of(effect)->cutoff = value;
}

float get_parameter(Effect* effect, std::int32_t index) {
  return index == 0 ? self_of(effect)->cutoff : 0.0f;
}

void take_events(Instance& s, const Events* events) {
  for (std::int32_t i = 0; i < events->num_events; ++i) {
    const MidiEvent* e = events->events[i];
    if (e == nullptr || e->type != kVstMidiType) continue;
    const int status = e->midiData[0] & 0xF0;
    if (status == 0x90 && e->midiData[2] > 0) {
      s.note_on_pending = true;
      s.note_off_pending = false;
      s.pending_step =
          6.283185307179586 * 440.0 * std::pow(2.0, (e->midiData[1] - 69) / 12.0) / s.rate;
    } else if (status == 0x80 || status == 0x90) {
      s.note_off_pending = true;
    }
  }
}

std::intptr_t dispatcher(Effect* effect, std::int32_t opcode, std::int32_t index,
                         std::intptr_t, void* ptr, float opt) {
  Instance& s = *self_of(effect);
  switch (opcode) {
    case effClose:
      delete &s;
      return 0;
    case effSetSampleRate:
      if (opt > 0) s.rate = opt;
      return 0;
    case effGetParamName:
      std::snprintf(static_cast<char*>(ptr), 24, "%s", "Cutoff");
      return 0;
    case effGetParamLabel:
      std::snprintf(static_cast<char*>(ptr), 24, "%s", "Hz");
      return 0;
    case effGetParamDisplay:
      std::snprintf(static_cast<char*>(ptr), 24, "%.1f",
                    20.0 * std::pow(1000.0, static_cast<double>(s.cutoff)));
      return 0;
    case effProcessEvents:
      if (index == 0 && ptr != nullptr) take_events(s, static_cast<const Events*>(ptr));
      return 1;
    default:
      return 0;
  }
}

}  // namespace

extern "C" __declspec(dllexport) Effect* VSTPluginMain(HostCallback) {
  auto* s = new (std::nothrow) Instance;
  if (s == nullptr) return nullptr;
  if (THE_VARIANT == Variant::drifting) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    s->noise = static_cast<std::uint64_t>(now.QuadPart) | 1;
  }
  Effect& e = s->effect;
  e.magic = MAGIC;
  e.dispatcher = dispatcher;
  e.setParameter = set_parameter;
  e.getParameter = get_parameter;
  e.processReplacing = process_replacing;
  e.numParams = 1;
  e.numInputs = INSTRUMENT ? 0 : 2;
  e.numOutputs = 2;
  e.flags = CAN_REPLACING | (INSTRUMENT ? effFlagsIsSynth : 0);
  e.initialDelay = THE_VARIANT == Variant::latency ? REPORTED_DELAY : 0;
  e.uniqueID = 0x4F4D6530 + MEASURED_VARIANT;  // 'OMe0' …
  e.version = 1;
  return &e;
}
