// One bridged plug-in instance: the LV2 side (ports, run, state) over one worker that hosts the
// Windows DLL. Threads:
//   - the host's audio thread calls run(); it never allocates once the first blocks have sized
//     the buffers, never waits on anything but the worker's reply pipe and the instance lock,
//     and gives up on either at the block's deadline, outputting silence;
//   - the host's other threads call save/restore/the editor calls; they hold the instance lock
//     while they talk to the worker, so run() meets at most one such exchange;
//   - the instance's own supervisor thread ends a worker that crashed, hung or failed, reports
//     it through the host's log and starts a new one with the last state.
// Workers pass between the threads through single-slot atomic hand-overs, never under a lock
// the audio thread waits for unbounded.
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "host/plugin.hpp"
#include "lv2/bundle_format.hpp"
#include "lv2/events.hpp"

namespace orvane::lv2 {

using Clock = std::chrono::steady_clock;

// The host's log feature, or standard error without one. Callable from any thread but the
// audio thread (the host's printf may allocate).
class Log {
 public:
  Log(const LV2_Feature* const* features, std::string name);
  void error(const std::string& text) const;
  void note(const std::string& text) const;

 private:
  void print(LV2_URID type, const char* kind, const std::string& text) const;
  LV2_Log_Log* log_ = nullptr;
  LV2_URID error_ = 0;
  LV2_URID note_ = 0;
  std::string name_;
};

// The parameter changes the plug-in made itself, from the thread that holds the instance lock
// (one at a time) to the editor UI's thread. A full queue drops the newest and counts them.
class ChangeQueue {
 public:
  void push(const host::ParameterChange& change) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == SLOTS) {
      lost_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    slots_[tail % SLOTS] = change;
    tail_.store(tail + 1, std::memory_order_release);
  }
  bool pop(host::ParameterChange& change) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    change = slots_[head % SLOTS];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

 private:
  static constexpr std::size_t SLOTS = 4096;
  std::array<host::ParameterChange, SLOTS> slots_{};
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
  std::atomic<std::uint64_t> lost_{0};
};

// How long each run() took, when asked for (ORVANE_LV2_RUN_TIMES names the file it is written
// to when the instance goes): counts in 100 µs steps, written by the audio thread alone and read
// once the host has stopped calling run().
class RunTimes {
 public:
  explicit RunTimes(std::string path) : path_(std::move(path)) {}
  void add(Clock::duration took) {
    const auto step = std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 100;
    ++counts_[static_cast<std::size_t>(std::clamp<std::int64_t>(step, 0, STEPS - 1))];
    longest_ = std::max(longest_, took);
  }
  // One line per step that occurred ("from_us count"), then "longest_us N".
  void write() const;

 private:
  static constexpr std::int64_t STEPS = 1000;  // the last counts everything from 99.9 ms
  std::string path_;
  std::array<std::uint64_t, STEPS> counts_{};
  Clock::duration longest_{};
};

class Bridge {
 public:
  static Bridge* create(const BridgeConfig& config, double sample_rate,
                        const LV2_Feature* const* features);
  ~Bridge();

  void connect(std::uint32_t port, void* data);
  void run(std::uint32_t frames);

  LV2_State_Status save(LV2_State_Store_Function store, LV2_State_Handle handle);
  LV2_State_Status restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle);

  // For the editor UI (instance access), from the host's UI thread.
  std::expected<host::EditorState, std::string> toggle_editor();
  std::expected<host::EditorState, std::string> hide_editor();
  // Appends the parameter changes the plug-in made itself (and those a restored state made)
  // since the last call, oldest first. While the host runs no blocks it asks the worker for
  // them. The controls are not marked as sent: the host's port values, once it has set these,
  // are.
  void take_plugin_changes(std::vector<host::ParameterChange>& out);
  const BridgeConfig& config() const { return config_; }

 private:
  enum class Why { none, failed, hung };

  Bridge(BridgeConfig config, double sample_rate, std::uint32_t block, LV2_URID_Map* map,
         const LV2_Feature* const* features);
  std::expected<std::unique_ptr<host::Plugin>, std::string> open_worker(
      const std::optional<json::Value>& state);
  // Takes the worker the supervisor made, if any: every control is sent again with the next
  // block. Called with the lock held.
  void adopt();
  void take(std::unique_ptr<host::Plugin> worker);
  // Hands the worker to the supervisor to be ended and replaced.
  void retire(Why why);
  // While a block's reply is late: true once it has come (it is dropped).
  bool catch_up(Clock::time_point now);
  // Sends one piece of the block and waits for its reply until the deadline.
  bool exchange(const host::Block& block, std::span<float* const> outputs,
                Clock::time_point deadline, std::uint32_t offset);
  bool submit(const host::Block& block);
  // Waits for the oldest reply until the deadline and writes it into `outputs`.
  bool await(std::span<float* const> outputs, Clock::time_point deadline,
             std::optional<std::uint32_t> offset);
  // Pipelined: outputs the reply to the block before and sends this one.
  void run_ahead(const host::Block& block, std::uint32_t frames, Clock::time_point deadline);
  // Takes the reply a pipelined bridge holds back, dropping its audio: before another request.
  void drain_pending();
  // What a reply brings besides audio: the plug-in's MIDI (at `offset` in the host's block, or
  // dropped with a late reply), its latency, its own parameter changes.
  void take_reply(const host::Processed& reply, std::optional<std::uint32_t> offset);
  void publish_changes();
  void silence(std::uint32_t from, std::uint32_t frames);
  // run() but for the latency port.
  void process(std::uint32_t frames);
  void supervise();
  // Gives the worker's threads the audio thread's real-time policy, one step below it, on the
  // audio thread's CPU.
  void promote(std::int64_t pid) const;
  void remember_state(json::Value document);

  BridgeConfig config_;
  double sample_rate_;
  std::uint32_t block_;  // the worker's block size: longer host blocks are split
  std::chrono::milliseconds deadline_;
  std::chrono::milliseconds hang_limit_;
  Log log_;
  EventUrids urids_;
  LV2_URID atom_string_ = 0;
  LV2_URID state_key_ = 0;

  // Ports.
  std::vector<const float*> audio_in_;
  std::vector<float*> audio_out_;
  const LV2_Atom_Sequence* events_in_ = nullptr;
  LV2_Atom_Sequence* midi_out_ = nullptr;
  std::vector<const float*> controls_;
  float* latency_port_ = nullptr;

  // Owned by whoever holds `lock_`: the audio thread during run(), or a state or editor call.
  std::timed_mutex lock_;
  std::unique_ptr<host::Plugin> worker_;
  bool late_ = false;
  Clock::time_point late_since_;
  std::uint32_t pending_frames_ = 0;  // pipelined: the frames of the block in flight
  float latency_ = 0;
  std::vector<double> sent_;  // the value each control had when last sent; NaN: send it
  // Scratch of the audio thread, sized once.
  std::vector<host::ParameterUpdate> updates_;
  std::vector<host::MidiEvent> midi_;
  std::vector<host::MidiEvent> piece_midi_;
  TransportReader transport_;
  MidiWriter midi_writer_;
  std::vector<host::ParameterChange> changes_;
  std::uint64_t changes_dropped_ = 0;
  std::vector<float> zeros_;
  std::vector<float> discard_;  // output planes of channels no port takes
  std::vector<const float*> in_planes_;
  std::vector<float*> out_planes_;
  std::vector<float*> discard_planes_;
  bool promoted_ = false;  // the worker has been offered the audio thread's scheduling
  bool real_time_ = false;  // the audio thread runs under a real-time policy
  int placed_cpu_ = -1;     // the audio thread's CPU the worker's threads were last moved to

  // Hand-overs between the audio thread and the supervisor.
  std::atomic<host::Plugin*> retired_{nullptr};
  std::atomic<Why> retired_why_{Why::none};
  std::atomic<host::Plugin*> fresh_{nullptr};
  std::atomic<std::int64_t> promote_pid_{0};
  std::atomic<int> audio_policy_{0};
  std::atomic<int> audio_priority_{0};
  std::atomic<int> audio_cpu_{-1};
  std::counting_semaphore<> wake_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<Clock::rep> last_run_{0};
  ChangeQueue plugin_changes_;
  std::unique_ptr<RunTimes> run_times_;
  std::binary_semaphore stop_signal_{0};

  std::mutex state_lock_;  // between non-audio threads only
  std::optional<json::Value> last_state_;

  Clock::time_point worker_started_ = Clock::now();  // the supervisor's
  std::thread supervisor_;
};

}  // namespace orvane::lv2
