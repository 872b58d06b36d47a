// What the host callback answers beyond the interface version, the rate, the block size and the
// editor size, once a controller has asked for it: the transport (audioMasterGetTime), the
// process level, capability questions, latency changes (audioMasterIOChanged), MIDI the plug-in
// sends from its process call (audioMasterProcessEvents) and the parameter changes it makes
// itself (audioMasterAutomate, audioMasterBeginEdit, audioMasterEndEdit). With nothing granted
// the callback answers none of these (0, no effect, nothing read).
//
// One plug-in per process, so the state is process-wide. Which thread may call what:
// - grant, publish_transport, ProcessCall, take_changes: the main thread (the one that calls
//   the plug-in);
// - the answer_* routines: any thread (they are what the host callback runs); each says what it
//   reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vst2/vst2.hpp"

namespace orvane {

// What the controller was granted, as host-side features.
struct HostFeatures {
  bool transport = false;       // time info, process level
  bool latency = false;         // audioMasterIOChanged accepted
  bool plugin_events = false;   // MIDI out, parameter changes
  bool channel_layout = false;  // any channel layout, no-output plug-ins
  bool offline = false;         // with transport: the process level is offline
  bool any() const noexcept { return transport || latency || plugin_events || channel_layout; }
};

// The transport as the controller sets it for the coming blocks. Positions the controller left
// out are derived: PPQ from the sample position at a constant tempo, the bar start from the PPQ
// and the time signature.
struct TransportState {
  double sample_position = 0;
  double tempo = 120;  // beats per minute
  std::int32_t numerator = 4;
  std::int32_t denominator = 4;
  double ppq_position = 0;
  double bar_start_ppq = 0;
  bool ppq_given = false;  // ppq_position came from the controller
  bool bar_given = false;  // bar_start_ppq came from the controller
  bool playing = false;
  bool recording = false;
  bool looping = false;
  double loop_start_ppq = 0;
  double loop_end_ppq = 0;
};

// Fills `info` for the fields `wanted` asks for (audioMasterGetTime's value) from `transport`
// at `sample_rate`; `changed` adds kVstTransportChanged. Portable and pure.
void fill_time_info(const TransportState& transport, double sample_rate, std::int32_t wanted,
                    bool changed, vst2::TimeInfo& info) noexcept;

// The transport one block later: the position moves on while it plays.
TransportState advanced(const TransportState& transport, double sample_rate, std::uint64_t frames) noexcept;

// One parameter change the plug-in made itself.
struct PluginChange {
  enum class Kind : std::uint8_t { value, begin, end };
  Kind kind = Kind::value;
  std::int32_t index = 0;
  float value = 0;  // for Kind::value
};

// The changes taken off the queue, and how many were lost because it was full.
struct TakenChanges {
  std::size_t count = 0;
  std::uint64_t dropped = 0;  // since the last take
};

// Capacity of the change queue: a plug-in thread never waits for the host, so a host that does
// not collect loses the changes beyond this (and is told how many).
inline constexpr std::size_t CHANGE_QUEUE_CAPACITY = 1 << 15;

// Main thread. Sets what the callback answers from now on; `parameter_count` bounds the
// parameter changes accepted, `sample_rate` is the one time info reports. Clears the change
// queue and resets the transport.
void grant(const HostFeatures& features, std::size_t parameter_count, double sample_rate) noexcept;
HostFeatures granted() noexcept;

// Main thread, before a block: the transport that block's time requests see, and whether it
// changed (play state, loop, or a jump) since the block before.
void publish_transport(const TransportState& transport, bool changed) noexcept;

// Main thread: appends the queued changes, oldest first, to `out` (within its capacity: at most
// out.capacity() − out.size() are taken, the rest stay queued).
TakenChanges take_changes(std::vector<PluginChange>& out) noexcept;

// MIDI the plug-in sends while the main thread is inside one process call. Construct it on the
// main thread around the call; `events` keeps the messages (within its capacity) and
// `dropped` counts the ones that did not fit or were not MIDI messages.
class ProcessCall {
 public:
  explicit ProcessCall(std::vector<vst2::MidiEvent>& events) noexcept;
  ~ProcessCall();
  ProcessCall(const ProcessCall&) = delete;
  ProcessCall& operator=(const ProcessCall&) = delete;

  std::uint64_t dropped() const noexcept { return dropped_; }
  // The callback's side (the same thread): keeps what fits.
  void receive(const vst2::Events& sent) noexcept;

 private:
  std::vector<vst2::MidiEvent>& events_;
  std::uint64_t dropped_ = 0;
  ProcessCall* outer_;
};

// The callback's answer for `opcode` under what was granted; false when nothing granted covers
// it (the callback then answers as it always does). Any thread.
bool answer_granted(vst2::Effect* effect, std::int32_t opcode, std::int32_t index,
                    std::intptr_t value, void* ptr, float opt, std::intptr_t& answer) noexcept;

}  // namespace orvane
