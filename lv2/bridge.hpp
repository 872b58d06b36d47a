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
  // The worker's parameter values, one per control port; empty while no worker is ready. The
  // controls are not marked as sent: the host's port values, once it has taken these, are.
  std::vector<double> parameter_values();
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
                Clock::time_point deadline);
  void silence(std::uint32_t from, std::uint32_t frames);
  void supervise();
  // Gives the worker's threads the audio thread's real-time policy, one step below it.
  void promote(std::int64_t pid) const;
  void remember_state(json::Value document);

  BridgeConfig config_;
  double sample_rate_;
  std::uint32_t block_;  // the worker's block size: longer host blocks are split
  std::chrono::milliseconds deadline_;
  std::chrono::milliseconds hang_limit_;
  Log log_;
  LV2_URID midi_event_ = 0;
  LV2_URID atom_string_ = 0;
  LV2_URID state_key_ = 0;

  // Ports.
  std::vector<const float*> audio_in_;
  std::vector<float*> audio_out_;
  const void* midi_in_ = nullptr;
  std::vector<const float*> controls_;
  float* latency_port_ = nullptr;

  // Owned by whoever holds `lock_`: the audio thread during run(), or a state or editor call.
  std::timed_mutex lock_;
  std::unique_ptr<host::Plugin> worker_;
  bool late_ = false;
  Clock::time_point late_since_;
  float latency_ = 0;
  std::vector<double> sent_;  // the value each control had when last sent; NaN: send it
  // Scratch of the audio thread, sized once.
  std::vector<host::ParameterUpdate> updates_;
  std::vector<host::MidiEvent> midi_;
  std::vector<host::MidiEvent> piece_midi_;
  std::vector<float> zeros_;
  std::vector<float> discard_;  // output planes of channels no port takes
  std::vector<const float*> in_planes_;
  std::vector<float*> out_planes_;
  std::vector<float*> discard_planes_;
  bool promoted_ = false;  // the worker has been offered the audio thread's scheduling

  // Hand-overs between the audio thread and the supervisor.
  std::atomic<host::Plugin*> retired_{nullptr};
  std::atomic<Why> retired_why_{Why::none};
  std::atomic<host::Plugin*> fresh_{nullptr};
  std::atomic<std::int64_t> promote_pid_{0};
  std::atomic<int> audio_policy_{0};
  std::atomic<int> audio_priority_{0};
  std::counting_semaphore<> wake_{0};
  std::atomic<bool> stopping_{false};
  std::binary_semaphore stop_signal_{0};

  std::mutex state_lock_;  // between non-audio threads only
  std::optional<json::Value> last_state_;

  Clock::time_point worker_started_ = Clock::now();  // the supervisor's
  std::thread supervisor_;
};

}  // namespace orvane::lv2
