// The render loop's block processor on a plug-in in the worker: blocks go out with
// submit_process and come back with collect, so the render loop's depth is how many blocks are
// in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/plugin.hpp"
#include "render/midi.hpp"
#include "render/render_loop.hpp"
#include "render/timeline.hpp"

namespace orvane::plugin_render {

// How long an offline render's wait for a reply polls before it sleeps (host::Options::
// reply_spin): longer than a block's reply takes with blocks in flight at the usual sizes.
inline constexpr std::chrono::microseconds OFFLINE_REPLY_SPIN{1000};

// While it exists, the plug-in's replies are waited for by polling (OFFLINE_REPLY_SPIN): for
// the length of a render or of a stream of blocks in flight.
class PolledReplies {
 public:
  explicit PolledReplies(host::Plugin& plugin) : plugin_(plugin) {
    plugin_.set_reply_spin(OFFLINE_REPLY_SPIN);
  }
  ~PolledReplies() { plugin_.set_reply_spin({}); }
  PolledReplies(const PolledReplies&) = delete;
  PolledReplies& operator=(const PolledReplies&) = delete;

 private:
  host::Plugin& plugin_;
};

// With a timeline, every block carries the transport at its first sample (playing). The MIDI
// the plug-in sends is kept at its samples. A plug-in without outputs gives silence for the
// render loop's one output. Its replies are polled for (PolledReplies) while it exists.
class PluginProcessor final : public render::BlockProcessor {
 public:
  explicit PluginProcessor(host::Plugin& plugin, const render::Timeline* timeline = nullptr);

  std::expected<void, std::string> submit(const render::ProcessBlock& block) override;
  std::expected<void, std::string> collect(std::span<float> output) override;

  // The host library's error behind the last failure, for its exit code and the worker's
  // standard error.
  const std::optional<host::Error>& error() const { return error_; }
  // Time the worker spent inside the plug-in's processing.
  double process_seconds() const { return process_seconds_; }
  // What the plug-in sent, at the samples of the render (the first block's first sample is 0).
  const std::vector<render::TimedMidi>& midi_out() const { return midi_out_; }

 private:
  std::unexpected<std::string> failed(host::Error error);

  host::Plugin& plugin_;
  PolledReplies polled_;
  std::uint32_t inputs_;
  std::uint32_t outputs_;
  std::vector<const float*> input_planes_;
  std::vector<float*> output_planes_;
  std::vector<host::ParameterUpdate> updates_;
  std::vector<host::MidiEvent> midi_;
  std::optional<host::Error> error_;
  double process_seconds_ = 0;
  const render::Timeline* timeline_;
  host::Transport transport_;
  std::deque<std::uint64_t> starts_;  // of the blocks in flight
  std::vector<render::TimedMidi> midi_out_;
};

// The MIDI sent from the first output frame on, counted from there: what the plug-in sent
// during the latency trimmed off the output's start is dropped.
std::vector<render::TimedMidi> trimmed_midi(std::span<const render::TimedMidi> sent,
                                            std::uint64_t trim);

// Runs blocks of silence until the plug-in's latency has settled (some plug-ins set it in their
// first process calls) and returns it; the description's when the worker reports no changes.
std::expected<std::uint64_t, host::Error> learn_latency(host::Plugin& plugin,
                                                        std::uint32_t block_size);

}  // namespace orvane::plugin_render
