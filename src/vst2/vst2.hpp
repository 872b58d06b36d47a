// The VST 2 plug-in interface as the worker and our own plug-ins use it: the 64-bit effect
// record, the routine types, the opcodes and the event records. Names keep their VST 2 form so
// that the code reads like the interface it talks to. Every layout fact is pinned by a
// static_assert, so a wrong field size or ordering fails the build instead of a plug-in call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::vst2 {

struct Effect;

// All routines use the platform's default calling convention (x64 has only one).
using HostCallback = std::intptr_t (*)(Effect* effect, std::int32_t opcode, std::int32_t index,
                                       std::intptr_t value, void* ptr, float opt);
using Dispatcher = std::intptr_t (*)(Effect* effect, std::int32_t opcode, std::int32_t index,
                                     std::intptr_t value, void* ptr, float opt);
using Process = void (*)(Effect* effect, float** inputs, float** outputs, std::int32_t frames);
using SetParameter = void (*)(Effect* effect, std::int32_t index, float value);
using GetParameter = float (*)(Effect* effect, std::int32_t index);
using ProcessReplacing = void (*)(Effect* effect, float** inputs, float** outputs,
                                  std::int32_t frames);
// The exported "VSTPluginMain" / "main": returns the plug-in's effect record (or null).
using EntryPoint = Effect* (*)(HostCallback host);

inline constexpr std::int32_t MAGIC = 0x56737450;  // 'V' 's' 't' 'P', most significant first

// Bits of Effect::flags.
inline constexpr std::int32_t effFlagsHasEditor = 1;
inline constexpr std::int32_t effFlagsProgramChunks = 32;
inline constexpr std::int32_t effFlagsIsSynth = 256;

// The effect record a plug-in returns from its entry point. Fields the worker does not use are
// kept as reserved space so that the used ones sit at their fixed offsets.
struct Effect {
  std::int32_t magic;  // must be MAGIC
  std::int32_t reserved_4;
  Dispatcher dispatcher;      // required
  Process process;            // deprecated accumulating process; never called
  SetParameter setParameter;  // optional
  GetParameter getParameter;  // optional
  std::int32_t numPrograms;
  std::int32_t numParams;
  std::int32_t numInputs;
  std::int32_t numOutputs;
  std::int32_t flags;  // effFlags* bits
  std::int32_t reserved_60;
  std::intptr_t reserved1;
  std::intptr_t reserved2;
  std::int32_t initialDelay;  // latency in frames; may change while the plug-in runs
  std::int32_t reserved_84[3];
  void* reserved_96[2];  // plug-in or host private pointers in other programs
  std::int32_t uniqueID;
  std::int32_t version;
  ProcessReplacing processReplacing;  // required
  void* reserved_128;
  std::uint8_t reserved_136[56];  // room other programs may expect to exist
};

static_assert(offsetof(Effect, magic) == 0);
static_assert(offsetof(Effect, reserved_4) == 4);
static_assert(offsetof(Effect, dispatcher) == 8);
static_assert(offsetof(Effect, process) == 16);
static_assert(offsetof(Effect, setParameter) == 24);
static_assert(offsetof(Effect, getParameter) == 32);
static_assert(offsetof(Effect, numPrograms) == 40);
static_assert(offsetof(Effect, numParams) == 44);
static_assert(offsetof(Effect, numInputs) == 48);
static_assert(offsetof(Effect, numOutputs) == 52);
static_assert(offsetof(Effect, flags) == 56);
static_assert(offsetof(Effect, reserved_60) == 60);
static_assert(offsetof(Effect, reserved1) == 64);
static_assert(offsetof(Effect, reserved2) == 72);
static_assert(offsetof(Effect, initialDelay) == 80);
static_assert(offsetof(Effect, reserved_84) == 84);
static_assert(offsetof(Effect, reserved_96) == 96);
static_assert(offsetof(Effect, uniqueID) == 112);
static_assert(offsetof(Effect, version) == 116);
static_assert(offsetof(Effect, processReplacing) == 120);
static_assert(offsetof(Effect, reserved_128) == 128);
static_assert(offsetof(Effect, reserved_136) == 136);
static_assert(sizeof(Effect) == 192);
static_assert(alignof(Effect) == 8);

// Dispatcher opcodes (host → plug-in).
inline constexpr std::int32_t effOpen = 0;
inline constexpr std::int32_t effClose = 1;
inline constexpr std::int32_t effSetProgram = 2;       // value: program
inline constexpr std::int32_t effGetProgram = 3;       // result: program
inline constexpr std::int32_t effGetParamLabel = 6;    // index, ptr: text buffer
inline constexpr std::int32_t effGetParamDisplay = 7;  // index, ptr: text buffer
inline constexpr std::int32_t effGetParamName = 8;     // index, ptr: text buffer
inline constexpr std::int32_t effSetSampleRate = 10;   // opt: sample rate
inline constexpr std::int32_t effSetBlockSize = 11;    // value: block size
inline constexpr std::int32_t effMainsChanged = 12;    // value: 1 on, 0 off
inline constexpr std::int32_t effEditGetRect = 13;     // ptr: ERect** to fill
inline constexpr std::int32_t effEditOpen = 14;        // ptr: parent window handle
inline constexpr std::int32_t effEditClose = 15;
inline constexpr std::int32_t effEditIdle = 19;
inline constexpr std::int32_t effGetChunk = 23;       // index: 0 bank, 1 program; ptr: void**
inline constexpr std::int32_t effSetChunk = 24;       // index: scope, value: bytes, ptr: data
inline constexpr std::int32_t effProcessEvents = 25;  // ptr: Events*
inline constexpr std::int32_t effGetProgramNameIndexed = 29;  // index: program, ptr: text buffer
inline constexpr std::int32_t effGetEffectName = 45;          // ptr: text buffer
inline constexpr std::int32_t effGetVendorString = 47;        // ptr: text buffer
inline constexpr std::int32_t effGetProductString = 48;       // ptr: text buffer
inline constexpr std::int32_t effGetVendorVersion = 49;       // result: version
inline constexpr std::int32_t effStartProcess = 71;
inline constexpr std::int32_t effStopProcess = 72;

// Host callback opcodes (plug-in → host).
inline constexpr std::int32_t audioMasterAutomate = 0;
inline constexpr std::int32_t audioMasterVersion = 1;
inline constexpr std::int32_t audioMasterGetTime = 7;         // value: the TimeInfo fields wanted
inline constexpr std::int32_t audioMasterProcessEvents = 8;   // ptr: Events* the plug-in sends
inline constexpr std::int32_t audioMasterIOChanged = 13;
inline constexpr std::int32_t audioMasterSizeWindow = 15;  // index: width, value: height
inline constexpr std::int32_t audioMasterGetSampleRate = 16;
inline constexpr std::int32_t audioMasterGetBlockSize = 17;
inline constexpr std::int32_t audioMasterGetCurrentProcessLevel = 23;
inline constexpr std::int32_t audioMasterGetVendorString = 32;
inline constexpr std::int32_t audioMasterGetProductString = 33;
inline constexpr std::int32_t audioMasterGetVendorVersion = 34;
inline constexpr std::int32_t audioMasterCanDo = 37;         // ptr: the capability's name
inline constexpr std::int32_t audioMasterBeginEdit = 43;      // index: parameter
inline constexpr std::int32_t audioMasterEndEdit = 44;        // index: parameter

// Answers to audioMasterGetCurrentProcessLevel.
inline constexpr std::intptr_t kVstProcessLevelUser = 1;      // a thread that is not processing
inline constexpr std::intptr_t kVstProcessLevelRealtime = 2;  // inside the process call
inline constexpr std::intptr_t kVstProcessLevelOffline = 4;   // an offline render

// Size of the text buffers the worker hands to effGetParamName/Label/Display.
inline constexpr std::size_t PARAM_TEXT_BYTES = 256;
// The room a plug-in gives the host for its vendor and product strings, terminator included.
inline constexpr std::size_t HOST_STRING_BYTES = 64;

inline constexpr std::int32_t kVstMidiType = 1;
inline constexpr std::int32_t kVstSysExType = 6;

// One MIDI message delivered through effProcessEvents.
struct MidiEvent {
  std::int32_t type;         // kVstMidiType
  std::int32_t byteSize;     // sizeof(MidiEvent)
  std::int32_t deltaFrames;  // frame offset inside the next processed block
  std::int32_t flags;
  std::int32_t noteLength;
  std::int32_t noteOffset;
  std::uint8_t midiData[4];  // status, data1, data2, 0
  std::int8_t detune;
  std::uint8_t noteOffVelocity;
  std::uint8_t reserved1;
  std::uint8_t reserved2;
};

static_assert(offsetof(MidiEvent, type) == 0);
static_assert(offsetof(MidiEvent, byteSize) == 4);
static_assert(offsetof(MidiEvent, deltaFrames) == 8);
static_assert(offsetof(MidiEvent, flags) == 12);
static_assert(offsetof(MidiEvent, noteLength) == 16);
static_assert(offsetof(MidiEvent, noteOffset) == 20);
static_assert(offsetof(MidiEvent, midiData) == 24);
static_assert(offsetof(MidiEvent, detune) == 28);
static_assert(offsetof(MidiEvent, noteOffVelocity) == 29);
static_assert(offsetof(MidiEvent, reserved1) == 30);
static_assert(offsetof(MidiEvent, reserved2) == 31);
static_assert(sizeof(MidiEvent) == 32);

inline constexpr std::size_t EVENTS_CAPACITY = 1024;

// The event list handed to effProcessEvents, with a fixed room of EVENTS_CAPACITY slots.
struct Events {
  std::int32_t num_events;
  std::intptr_t reserved;  // always 0
  MidiEvent* events[EVENTS_CAPACITY];
};

static_assert(offsetof(Events, num_events) == 0);
static_assert(offsetof(Events, reserved) == 8);
static_assert(offsetof(Events, events) == 16);
static_assert(sizeof(Events) == 8208);

// Bits of TimeInfo::flags: the transport's state, and which fields hold a value (the same
// bits, in audioMasterGetTime's value argument, say which fields the plug-in wants).
inline constexpr std::int32_t kVstTransportChanged = 1;
inline constexpr std::int32_t kVstTransportPlaying = 1 << 1;
inline constexpr std::int32_t kVstTransportCycleActive = 1 << 2;
inline constexpr std::int32_t kVstTransportRecording = 1 << 3;
inline constexpr std::int32_t kVstNanosValid = 1 << 8;
inline constexpr std::int32_t kVstPpqPosValid = 1 << 9;
inline constexpr std::int32_t kVstTempoValid = 1 << 10;
inline constexpr std::int32_t kVstBarsValid = 1 << 11;
inline constexpr std::int32_t kVstCyclePosValid = 1 << 12;
inline constexpr std::int32_t kVstTimeSigValid = 1 << 13;
inline constexpr std::int32_t kVstSmpteValid = 1 << 14;
inline constexpr std::int32_t kVstClockValid = 1 << 15;

// The time information audioMasterGetTime points the plug-in at. Positions are in samples or
// in quarter notes (PPQ).
struct TimeInfo {
  double samplePos;
  double sampleRate;
  double nanoSeconds;  // system time
  double ppqPos;
  double tempo;        // beats per minute
  double barStartPos;  // PPQ position of the current bar's first beat
  double cycleStartPos;
  double cycleEndPos;
  std::int32_t timeSigNumerator;
  std::int32_t timeSigDenominator;
  std::int32_t smpteOffset;
  std::int32_t smpteFrameRate;
  std::int32_t samplesToNextClock;  // to the next MIDI clock (24 per quarter note)
  std::int32_t flags;               // kVst* bits above
};

static_assert(offsetof(TimeInfo, samplePos) == 0);
static_assert(offsetof(TimeInfo, sampleRate) == 8);
static_assert(offsetof(TimeInfo, nanoSeconds) == 16);
static_assert(offsetof(TimeInfo, ppqPos) == 24);
static_assert(offsetof(TimeInfo, tempo) == 32);
static_assert(offsetof(TimeInfo, barStartPos) == 40);
static_assert(offsetof(TimeInfo, cycleStartPos) == 48);
static_assert(offsetof(TimeInfo, cycleEndPos) == 56);
static_assert(offsetof(TimeInfo, timeSigNumerator) == 64);
static_assert(offsetof(TimeInfo, timeSigDenominator) == 68);
static_assert(offsetof(TimeInfo, smpteOffset) == 72);
static_assert(offsetof(TimeInfo, smpteFrameRate) == 76);
static_assert(offsetof(TimeInfo, samplesToNextClock) == 80);
static_assert(offsetof(TimeInfo, flags) == 84);
static_assert(sizeof(TimeInfo) == 88);

// The editor rectangle that effEditGetRect points the host at.
struct ERect {
  std::int16_t top;
  std::int16_t left;
  std::int16_t bottom;
  std::int16_t right;
};

static_assert(offsetof(ERect, top) == 0);
static_assert(offsetof(ERect, left) == 2);
static_assert(offsetof(ERect, bottom) == 4);
static_assert(offsetof(ERect, right) == 6);
static_assert(sizeof(ERect) == 8);

}  // namespace orvane::vst2
