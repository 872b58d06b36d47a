// orvane_sine: a small sine instrument, written as an example of an instrument on the plug-in
// side of the VST 2 interface. Beyond what an effect does (see orvane_gain.cpp) it shows:
//   - the effFlagsIsSynth flag and a record with no inputs and two outputs,
//   - receiving MIDI through effProcessEvents before each processReplacing call,
//   - sample-accurate timing: a note starts or stops exactly at its event's deltaFrames,
//   - a tiny polyphonic voice pool with a linear attack/release envelope.
// Parameters: "Volume" (dB), "Attack" (ms), "Release" (ms).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>

#include "vst2/vst2.hpp"

namespace {

using namespace orvane::vst2;

constexpr double kTwoPi = 6.283185307179586;

// ---------------------------------------------------------------------------------------------
// Parameters (normalised 0..1 towards the host, mapped to units here).

enum Parameter : std::int32_t { kVolume, kAttack, kRelease, kNumParameters };

constexpr float kMinTimeMs = 1.0f;
constexpr float kMaxTimeMs = 2000.0f;
constexpr float kDefaults[kNumParameters] = {0.5f, 0.005f, 0.1f};

float time_ms(float value) { return kMinTimeMs + value * (kMaxTimeMs - kMinTimeMs); }

constexpr std::size_t kTextBytes = 25;  // short texts fit every host's buffer

void copy_text(void* buffer, const char* text) {
  if (buffer != nullptr) std::snprintf(static_cast<char*>(buffer), kTextBytes, "%s", text);
}

// ---------------------------------------------------------------------------------------------
// Voices

constexpr int kMaxVoices = 16;

enum class Stage { idle, attack, sustain, release };

struct Voice {
  Stage stage = Stage::idle;
  std::uint8_t note = 0;
  float velocity = 0.0f;
  float level = 0.0f;  // envelope, 0..1
  double phase = 0.0;  // radians
  double phase_step = 0.0;
};

double note_frequency(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// ---------------------------------------------------------------------------------------------
// The instance; the effect record comes first so that Effect* converts to the instance.

struct SinePlugin {
  Effect effect{};
  HostCallback host = nullptr;
  float values[kNumParameters] = {kDefaults[kVolume], kDefaults[kAttack], kDefaults[kRelease]};
  double sample_rate = 44100.0;  // replaced by effSetSampleRate
  Voice voices[kMaxVoices];
  // MIDI events for the next block, copied out of the host's list and sorted by deltaFrames.
  MidiEvent events[EVENTS_CAPACITY];
  int num_events = 0;
};
static_assert(offsetof(SinePlugin, effect) == 0);

SinePlugin* instance(Effect* effect) { return reinterpret_cast<SinePlugin*>(effect); }

// Envelope steps per sample for the current Attack and Release settings.
float attack_step(const SinePlugin& p) {
  return static_cast<float>(1000.0 / (time_ms(p.values[kAttack]) * p.sample_rate));
}
float release_step(const SinePlugin& p) {
  return static_cast<float>(1000.0 / (time_ms(p.values[kRelease]) * p.sample_rate));
}

// A free voice, else the quietest one: with more notes than voices the least audible is cut.
Voice& pick_voice(SinePlugin& p) {
  Voice* best = &p.voices[0];
  for (Voice& voice : p.voices) {
    if (voice.stage == Stage::idle) return voice;
    if (voice.level < best->level) best = &voice;
  }
  return *best;
}

void note_on(SinePlugin& p, std::uint8_t note, std::uint8_t velocity) {
  Voice& voice = pick_voice(p);
  if (voice.stage == Stage::idle) voice.phase = 0.0;  // a stolen voice keeps its phase: no click
  voice.stage = Stage::attack;
  voice.note = note;
  voice.velocity = velocity / 127.0f;
  voice.phase_step = kTwoPi * note_frequency(note) / p.sample_rate;
}

void note_off(SinePlugin& p, std::uint8_t note) {
  for (Voice& voice : p.voices) {
    if (voice.stage != Stage::idle && voice.note == note) voice.stage = Stage::release;
  }
}

void all_notes_off(SinePlugin& p) {
  for (Voice& voice : p.voices) {
    if (voice.stage != Stage::idle) voice.stage = Stage::release;
  }
}

void handle_midi(SinePlugin& p, const MidiEvent& event) {
  const std::uint8_t status = event.midiData[0] & 0xF0;  // message type, any channel
  const std::uint8_t data1 = event.midiData[1];
  const std::uint8_t data2 = event.midiData[2];
  if (status == 0x90 && data2 > 0)
    note_on(p, data1, data2);
  else if (status == 0x80 || status == 0x90)
    note_off(p, data1);  // note-on with velocity 0
  else if (status == 0xB0 && data1 == 123)
    all_notes_off(p);  // "all notes off"
}

// One sample of one voice, advancing its envelope and oscillator.
float render_voice(Voice& voice, float attack, float release) {
  switch (voice.stage) {
    case Stage::idle:
      return 0.0f;
    case Stage::attack:
      voice.level += attack;
      if (voice.level >= 1.0f) {
        voice.level = 1.0f;
        voice.stage = Stage::sustain;
      }
      break;
    case Stage::sustain:
      break;
    case Stage::release:
      voice.level -= release;
      if (voice.level <= 0.0f) {
        voice.level = 0.0f;
        voice.stage = Stage::idle;
        return 0.0f;
      }
      break;
  }
  // Advance first: a note's first sample is then already non-zero, right at its delta.
  voice.phase += voice.phase_step;
  if (voice.phase >= kTwoPi) voice.phase -= kTwoPi;
  return static_cast<float>(std::sin(voice.phase)) * voice.level * voice.velocity;
}

// ---------------------------------------------------------------------------------------------
// Parameter texts

void parameter_name(std::int32_t index, void* buffer) {
  static const char* const kNames[kNumParameters] = {"Volume", "Attack", "Release"};
  if (index >= 0 && index < kNumParameters) copy_text(buffer, kNames[index]);
}

void parameter_label(std::int32_t index, void* buffer) {
  static const char* const kLabels[kNumParameters] = {"dB", "ms", "ms"};
  if (index >= 0 && index < kNumParameters) copy_text(buffer, kLabels[index]);
}

void parameter_display(const SinePlugin& p, std::int32_t index, void* buffer) {
  char text[kTextBytes];
  if (index == kVolume) {
    const float volume = p.values[kVolume];
    if (volume <= 0.0f)
      std::snprintf(text, sizeof text, "-inf");
    else
      std::snprintf(text, sizeof text, "%.1f", 20.0f * std::log10(volume));
  } else if (index == kAttack || index == kRelease) {
    std::snprintf(text, sizeof text, "%.0f", time_ms(p.values[index]));
  } else {
    return;
  }
  copy_text(buffer, text);
}

// ---------------------------------------------------------------------------------------------
// Events. The host's list and the events it points to are only valid during this call, and
// nothing promises they are in time order, so they are copied and sorted (stable, by delta).

std::intptr_t receive_events(SinePlugin& p, const Events* list) {
  p.num_events = 0;
  if (list == nullptr) return 0;
  for (std::int32_t i = 0; i < list->num_events && p.num_events < int{EVENTS_CAPACITY}; ++i) {
    const MidiEvent* event = list->events[i];
    if (event == nullptr || event->type != kVstMidiType) continue;  // other event kinds: ignored
    int at = p.num_events++;
    while (at > 0 && p.events[at - 1].deltaFrames > event->deltaFrames) {
      p.events[at] = p.events[at - 1];
      --at;
    }
    p.events[at] = *event;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// The routines in the effect record.

void set_parameter(Effect* effect, std::int32_t index, float value) {
  if (index < 0 || index >= kNumParameters) return;
  instance(effect)->values[index] = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
}

float get_parameter(Effect* effect, std::int32_t index) {
  if (index < 0 || index >= kNumParameters) return 0.0f;
  return instance(effect)->values[index];
}

// Renders the block sample by sample; before sample i every event with deltaFrames == i is
// applied, so a note-on at delta 10 is silent up to sample 9 and sounds from sample 10 on.
void process_replacing(Effect* effect, float** /*inputs*/, float** outputs, std::int32_t frames) {
  SinePlugin& p = *instance(effect);
  const float volume = p.values[kVolume] * 0.25f;  // headroom for several voices
  const float attack = attack_step(p);
  const float release = release_step(p);
  int next = 0;
  for (std::int32_t i = 0; i < frames; ++i) {
    while (next < p.num_events && p.events[next].deltaFrames <= i) handle_midi(p, p.events[next++]);
    float sum = 0.0f;
    for (Voice& voice : p.voices) sum += render_voice(voice, attack, release);
    for (int channel = 0; channel < 2; ++channel) {
      if (outputs[channel] != nullptr) outputs[channel][i] = sum * volume;
    }
  }
  while (next < p.num_events) handle_midi(p, p.events[next++]);  // deltas past the block end
  p.num_events = 0;                                              // events belong to one block only
}

std::intptr_t dispatcher(Effect* effect, std::int32_t opcode, std::int32_t index,
                         std::intptr_t /*value*/, void* ptr, float opt) {
  SinePlugin* p = instance(effect);
  switch (opcode) {
    case effClose:
      delete p;  // the host's last call
      return 0;
    case effSetSampleRate:
      if (opt > 0.0f) p->sample_rate = opt;
      return 0;
    case effMainsChanged:
      // Switching on or off starts from silence.
      for (Voice& voice : p->voices) voice = Voice{};
      p->num_events = 0;
      return 0;
    case effProcessEvents:
      return receive_events(*p, static_cast<const Events*>(ptr));
    case effGetParamName:
      parameter_name(index, ptr);
      return 0;
    case effGetParamLabel:
      parameter_label(index, ptr);
      return 0;
    case effGetParamDisplay:
      parameter_display(*p, index, ptr);
      return 0;
      // Editor section: with effFlagsHasEditor set, effEditGetRect, effEditOpen, effEditClose
      // and effEditIdle would be answered here.
    default:
      return 0;
  }
}

SinePlugin* create_plugin(HostCallback host) {
  SinePlugin* p = new (std::nothrow) SinePlugin;
  if (p == nullptr) return nullptr;
  p->host = host;
  Effect& e = p->effect;
  e.magic = MAGIC;
  e.dispatcher = dispatcher;
  e.setParameter = set_parameter;
  e.getParameter = get_parameter;
  e.processReplacing = process_replacing;
  e.numPrograms = 0;
  e.numParams = kNumParameters;
  e.numInputs = 0;  // an instrument: MIDI in, audio out
  e.numOutputs = 2;
  e.flags = effFlagsIsSynth;
  e.initialDelay = 0;
  e.uniqueID = ('O' << 24) | ('r' << 16) | ('S' << 8) | 'n';
  e.version = 1;
  return p;
}

}  // namespace

extern "C" __declspec(dllexport) Effect* VSTPluginMain(HostCallback host) {
  SinePlugin* p = create_plugin(host);
  return p != nullptr ? &p->effect : nullptr;
}
