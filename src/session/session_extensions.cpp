// What the session keeps for the extensions a controller was granted: the transport of the
// coming block, the latency last reported and the parameter changes the plug-in made itself.
#include <atomic>

#include "core/fail.hpp"
#include "core/schema.hpp"
#include "session/session.hpp"

namespace orvane {
namespace {

// Applies the members given to `t`.
void apply_transport(const schema::TransportChange& change, TransportState& t) {
  if (change.tempo) t.tempo = *change.tempo;
  if (change.time_signature) {
    t.numerator = static_cast<std::int32_t>((*change.time_signature)[0]);
    t.denominator = static_cast<std::int32_t>((*change.time_signature)[1]);
  }
  if (change.sample_position) t.sample_position = *change.sample_position;
  if (change.ppq_position) {
    t.ppq_position = *change.ppq_position;
    t.ppq_given = true;
  }
  if (change.bar_start_ppq) {
    t.bar_start_ppq = *change.bar_start_ppq;
    t.bar_given = true;
  }
  if (change.playing) t.playing = *change.playing;
  if (change.recording) t.recording = *change.recording;
  if (change.loop_given) {
    t.looping = change.loop.has_value();
    if (change.loop) {
      t.loop_start_ppq = (*change.loop)[0];
      t.loop_end_ppq = (*change.loop)[1];
    }
  }
}

}  // namespace

// Members left out keep their values, moved on by the blocks since; a block without "transport"
// continues the last one. The plug-in sees kVstTransportChanged on the first block, when play,
// record or loop state changes, and when the position jumps.
std::expected<Session::TransportUpdate, std::string> Session::next_transport(
    const schema::ProcessRequest& request) const {
  TransportUpdate update{transport_, transport_moved_};
  if (request.transport_error != nullptr) return fail(request.transport_error);
  if (!request.transport) return update;
  TransportState& next = update.next;
  // A position given without a PPQ position is converted at the current tempo.
  if (request.transport->sample_position) {
    next.ppq_given = false;
    next.bar_given = false;
  }
  apply_transport(*request.transport, next);
  update.changed = update.changed || next.playing != transport_.playing ||
                   next.recording != transport_.recording || next.looping != transport_.looping ||
                   (next_position_ && next.sample_position != *next_position_);
  return update;
}

void Session::commit_transport(const TransportUpdate& update) noexcept {
  transport_ = update.next;
  transport_moved_ = false;
  publish_transport(transport_, update.changed);
}

std::uint64_t Session::live_latency() const noexcept {
  // The plug-in may change it from any of its threads.
  const std::int32_t latency =
      std::atomic_ref<std::int32_t>(plugin_.effect->initialDelay).load(std::memory_order_relaxed);
  return latency < 0 ? 0 : static_cast<std::uint64_t>(latency);
}

std::optional<std::uint64_t> Session::latency_change() noexcept {
  if (!features_.latency) return std::nullopt;
  const std::uint64_t latency = live_latency();
  if (latency == reported_latency_) return std::nullopt;
  reported_latency_ = latency;
  return latency;
}

schema::PluginReports Session::take_reports() {
  schema::PluginReports reports;
  reports.latency_frames = latency_change();
  const std::span<const PluginChange> changes = take_plugin_changes(reports.changes_dropped);
  change_reports_.clear();
  for (const PluginChange& change : changes) {
    schema::ParameterChangeReport report{.index = std::uint64_t(change.index),
                                         .value = static_cast<double>(change.value)};
    if (change.kind == PluginChange::Kind::begin) report.kind = schema::ParameterChangeReport::Kind::begin;
    if (change.kind == PluginChange::Kind::end) report.kind = schema::ParameterChangeReport::Kind::end;
    change_reports_.push_back(report);  // within the capacity reserved at open
  }
  reports.changes = change_reports_;
  return reports;
}

std::span<const PluginChange> Session::take_plugin_changes(std::uint64_t& dropped) noexcept {
  plugin_changes_.clear();
  dropped = 0;
  if (!features_.plugin_events) return {};
  dropped = take_changes(plugin_changes_).dropped;
  return plugin_changes_;
}

}  // namespace orvane
