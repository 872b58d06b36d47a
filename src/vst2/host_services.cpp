#include "vst2/host_services.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

namespace orvane {
namespace {

constexpr std::size_t CACHE_LINE = 64;

// A bounded queue that any number of plug-in threads push to without a lock and the main thread
// pops from: every cell carries a sequence number that says whose turn it is (after D. Vyukov's
// bounded queue). A push never waits; when the queue is full the change is counted as dropped.
class ChangeQueue {
 public:
  void reset() noexcept {
    for (std::size_t i = 0; i < CHANGE_QUEUE_CAPACITY; ++i) {
      cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
    tail_.store(0, std::memory_order_relaxed);
    head_.store(0, std::memory_order_relaxed);
    dropped_.store(0, std::memory_order_release);
  }

  void push(const PluginChange& change) noexcept {
    std::size_t position = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[position & MASK];
      const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::ptrdiff_t>(sequence - position);
      if (lag == 0) {
        if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          cell.change = change;
          cell.sequence.store(position + 1, std::memory_order_release);
          return;
        }
      } else if (lag < 0) {  // full
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      } else {
        position = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // The one consumer.
  bool pop(PluginChange& change) noexcept {
    const std::size_t position = head_.load(std::memory_order_relaxed);
    Cell& cell = cells_[position & MASK];
    if (cell.sequence.load(std::memory_order_acquire) != position + 1) return false;
    change = cell.change;
    cell.sequence.store(position + CHANGE_QUEUE_CAPACITY, std::memory_order_release);
    head_.store(position + 1, std::memory_order_relaxed);
    return true;
  }

  std::uint64_t take_dropped() noexcept { return dropped_.exchange(0, std::memory_order_relaxed); }

 private:
  static_assert((CHANGE_QUEUE_CAPACITY & (CHANGE_QUEUE_CAPACITY - 1)) == 0);
  static constexpr std::size_t MASK = CHANGE_QUEUE_CAPACITY - 1;
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    PluginChange change;
  };
  std::array<Cell, CHANGE_QUEUE_CAPACITY> cells_;
  alignas(CACHE_LINE) std::atomic<std::size_t> tail_{0};
  alignas(CACHE_LINE) std::atomic<std::size_t> head_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// The transport of the current block, read by whichever thread asks for the time. The main
// thread writes it between blocks; the lock is held only while a copy is made.
class TransportCell {
 public:
  struct Snapshot {
    TransportState transport;
    bool changed = false;
    double sample_rate = 0;
  };
  void store(const Snapshot& snapshot) noexcept {
    lock();
    snapshot_ = snapshot;
    unlock();
  }
  Snapshot load() noexcept {
    lock();
    Snapshot copy = snapshot_;
    unlock();
    return copy;
  }

 private:
  void lock() noexcept {
    while (busy_.test_and_set(std::memory_order_acquire)) {
    }
  }
  void unlock() noexcept { busy_.clear(std::memory_order_release); }
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  Snapshot snapshot_;
};

// Bits of FEATURES.
constexpr unsigned TRANSPORT = 1, LATENCY = 2, PLUGIN_EVENTS = 4, CHANNEL_LAYOUT = 8, OFFLINE = 16;

// What was granted, read by every callback; written on the main thread at open.
std::atomic<unsigned> features_granted{0};
std::atomic<std::int64_t> parameter_limit{0};
// Static storage: a plug-in thread that outlives its session still finds a queue to push to.
ChangeQueue change_queue;
TransportCell transport_cell;

// The calling thread's process call, if it is inside one (only ever the main thread).
thread_local ProcessCall* current_process_call = nullptr;
// Each thread's own time record: the pointer a plug-in gets stays valid on its thread until its
// next time request.
thread_local vst2::TimeInfo thread_time_info;

bool has(unsigned bits, unsigned feature) { return (bits & feature) != 0; }

unsigned bits_of(const HostFeatures& f) {
  return (f.transport ? TRANSPORT : 0) | (f.latency ? LATENCY : 0) |
         (f.plugin_events ? PLUGIN_EVENTS : 0) | (f.channel_layout ? CHANNEL_LAYOUT : 0) |
         (f.offline ? OFFLINE : 0);
}

double beats_per_sample(double tempo, double sample_rate) { return tempo / 60.0 / sample_rate; }

double bar_length_ppq(const TransportState& t) {
  return 4.0 * static_cast<double>(t.numerator) / static_cast<double>(t.denominator);
}

double ppq_of(const TransportState& t, double sample_rate) {
  return t.ppq_given ? t.ppq_position
                     : t.sample_position * beats_per_sample(t.tempo, sample_rate);
}

// Capability names the host answers yes to, with the feature that makes it true.
struct Capability {
  std::string_view name;
  unsigned needs;  // 0: any granted feature
};
constexpr Capability CAPABILITIES[] = {
    {"sendVstEvents", 0},
    {"sendVstMidiEvent", 0},
    {"sizeWindow", 0},
    {"startStopProcess", 0},
    {"sendVstTimeInfo", TRANSPORT},
    {"receiveVstEvents", PLUGIN_EVENTS},
    {"receiveVstMidiEvent", PLUGIN_EVENTS},
    {"acceptIOChanges", LATENCY},
};

// Longest capability name read from the plug-in's text.
constexpr std::size_t MAX_CAPABILITY_NAME = 64;

std::intptr_t can_do(unsigned bits, const void* ptr) {
  if (ptr == nullptr) return 0;
  const char* text = static_cast<const char*>(ptr);
  std::size_t length = 0;
  while (length <= MAX_CAPABILITY_NAME && text[length] != '\0') ++length;
  const std::string_view name(text, length);
  for (const Capability& capability : CAPABILITIES) {
    if (capability.name == name && (capability.needs == 0 || has(bits, capability.needs))) return 1;
  }
  return 0;
}

std::intptr_t process_level(unsigned bits) {
  if (has(bits, OFFLINE)) return vst2::kVstProcessLevelOffline;
  return current_process_call != nullptr ? vst2::kVstProcessLevelRealtime
                                         : vst2::kVstProcessLevelUser;
}

void queue_change(PluginChange::Kind kind, std::int32_t index, float value) {
  if (index < 0 || index >= parameter_limit.load(std::memory_order_relaxed)) return;
  if (kind == PluginChange::Kind::value && !std::isfinite(value)) return;
  change_queue.push(PluginChange{kind, index, value});
}

}  // namespace

void fill_time_info(const TransportState& t, double sample_rate, std::int32_t wanted, bool changed,
                    vst2::TimeInfo& info) noexcept {
  info = vst2::TimeInfo{};
  info.samplePos = t.sample_position;
  info.sampleRate = sample_rate;
  std::int32_t flags = (changed ? vst2::kVstTransportChanged : 0) |
                       (t.playing ? vst2::kVstTransportPlaying : 0) |
                       (t.recording ? vst2::kVstTransportRecording : 0) |
                       (t.looping ? vst2::kVstTransportCycleActive : 0);
  const double ppq = ppq_of(t, sample_rate);
  if (wanted & vst2::kVstNanosValid) {
    info.nanoSeconds = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
    flags |= vst2::kVstNanosValid;
  }
  if (wanted & vst2::kVstPpqPosValid) {
    info.ppqPos = ppq;
    flags |= vst2::kVstPpqPosValid;
  }
  if (wanted & vst2::kVstTempoValid) {
    info.tempo = t.tempo;
    flags |= vst2::kVstTempoValid;
  }
  if (wanted & vst2::kVstBarsValid) {
    const double bar = bar_length_ppq(t);
    info.barStartPos = t.bar_given ? t.bar_start_ppq : std::floor(ppq / bar + 1e-9) * bar;
    flags |= vst2::kVstBarsValid;
  }
  if ((wanted & vst2::kVstCyclePosValid) && t.looping) {
    info.cycleStartPos = t.loop_start_ppq;
    info.cycleEndPos = t.loop_end_ppq;
    flags |= vst2::kVstCyclePosValid;
  }
  if (wanted & vst2::kVstTimeSigValid) {
    info.timeSigNumerator = t.numerator;
    info.timeSigDenominator = t.denominator;
    flags |= vst2::kVstTimeSigValid;
  }
  if (wanted & vst2::kVstClockValid) {
    // MIDI clock: 24 ticks per quarter note.
    const double clocks = ppq * 24.0;
    const double to_next = (std::ceil(clocks) - clocks) / 24.0;
    info.samplesToNextClock =
        static_cast<std::int32_t>(to_next / beats_per_sample(t.tempo, sample_rate));
    flags |= vst2::kVstClockValid;
  }
  info.flags = flags;
}

TransportState advanced(const TransportState& t, double sample_rate, std::uint64_t frames) noexcept {
  TransportState next = t;
  if (!t.playing) return next;
  const double span = static_cast<double>(frames);
  next.sample_position = t.sample_position + span;
  if (t.ppq_given) next.ppq_position = t.ppq_position + span * beats_per_sample(t.tempo, sample_rate);
  next.bar_given = false;  // derived again from the new position
  return next;
}

void grant(const HostFeatures& features, std::size_t parameter_count,
           double sample_rate) noexcept {
  features_granted.store(0, std::memory_order_relaxed);
  parameter_limit.store(static_cast<std::int64_t>(parameter_count), std::memory_order_relaxed);
  if (features.plugin_events) change_queue.reset();
  transport_cell.store({TransportState{}, true, sample_rate});
  features_granted.store(bits_of(features), std::memory_order_release);
}

HostFeatures granted() noexcept {
  const unsigned bits = features_granted.load(std::memory_order_acquire);
  return HostFeatures{has(bits, TRANSPORT), has(bits, LATENCY), has(bits, PLUGIN_EVENTS),
                      has(bits, CHANNEL_LAYOUT), has(bits, OFFLINE)};
}

void publish_transport(const TransportState& transport, bool changed) noexcept {
  TransportCell::Snapshot snapshot = transport_cell.load();
  snapshot.transport = transport;
  snapshot.changed = changed;
  transport_cell.store(snapshot);
}

TakenChanges take_changes(std::vector<PluginChange>& out) noexcept {
  TakenChanges taken;
  PluginChange change;
  while (out.size() < out.capacity() && change_queue.pop(change)) {
    out.push_back(change);
    ++taken.count;
  }
  taken.dropped = change_queue.take_dropped();
  return taken;
}

ProcessCall::ProcessCall(std::vector<vst2::MidiEvent>& events) noexcept
    : events_(events), outer_(current_process_call) {
  events_.clear();
  current_process_call = this;
}

ProcessCall::~ProcessCall() { current_process_call = outer_; }

void ProcessCall::receive(const vst2::Events& sent) noexcept {
  if (sent.num_events <= 0) return;
  // The plug-in's list may be longer than our own record's room: its slots follow the header.
  const vst2::MidiEvent* const* slots = sent.events;
  for (std::int32_t i = 0; i < sent.num_events; ++i) {
    const vst2::MidiEvent* event = slots[i];
    if (event == nullptr || event->type != vst2::kVstMidiType ||
        events_.size() == events_.capacity()) {
      ++dropped_;
      continue;
    }
    events_.push_back(*event);
  }
}

bool answer_granted(vst2::Effect*, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                    void* ptr, float opt, std::intptr_t& answer) noexcept {
  const unsigned bits = features_granted.load(std::memory_order_acquire);
  if (bits == 0) return false;
  switch (opcode) {
    case vst2::audioMasterCanDo:
      answer = can_do(bits, ptr);
      return true;
    case vst2::audioMasterGetTime: {
      if (!has(bits, TRANSPORT)) return false;
      const TransportCell::Snapshot now = transport_cell.load();
      fill_time_info(now.transport, now.sample_rate, static_cast<std::int32_t>(value), now.changed,
                     thread_time_info);
      answer = reinterpret_cast<std::intptr_t>(&thread_time_info);
      return true;
    }
    case vst2::audioMasterGetCurrentProcessLevel:
      if (!has(bits, TRANSPORT)) return false;
      answer = process_level(bits);
      return true;
    case vst2::audioMasterIOChanged:
      // The worker reads the latency again after every request it answers.
      if (!has(bits, LATENCY)) return false;
      answer = 1;
      return true;
    case vst2::audioMasterProcessEvents:
      if (!has(bits, PLUGIN_EVENTS)) return false;
      answer = 0;
      if (current_process_call != nullptr && ptr != nullptr) {
        current_process_call->receive(*static_cast<const vst2::Events*>(ptr));
        answer = 1;
      }
      return true;
    case vst2::audioMasterAutomate:
    case vst2::audioMasterBeginEdit:
    case vst2::audioMasterEndEdit: {
      if (!has(bits, PLUGIN_EVENTS)) return false;
      const auto kind = opcode == vst2::audioMasterAutomate ? PluginChange::Kind::value
                        : opcode == vst2::audioMasterBeginEdit ? PluginChange::Kind::begin
                                                                : PluginChange::Kind::end;
      queue_change(kind, index, opt);
      answer = 1;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace orvane
