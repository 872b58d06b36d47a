// What the session keeps for the extensions a controller was granted: the transport of the
// coming block, the latency last reported and the parameter changes the plug-in made itself.
#include <atomic>
#include <cmath>

#include "core/fail.hpp"
#include "core/schema.hpp"
#include "session/session.hpp"

namespace orvane {
namespace {

namespace key = schema::key;
using schema::MAX_METER;
using schema::MAX_TEMPO;

std::optional<double> finite_number(const json::Value& value) {
  const std::optional<double> number = value.number();
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

bool read_bool(const json::Value& value, bool& out) {
  const bool* flag = value.if_bool();
  if (flag == nullptr) return false;
  out = *flag;
  return true;
}

bool power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Applies the members of a key::TRANSPORT object to `t`; false on the first bad one, with `t` then
// partly changed (the caller works on a copy).
bool apply_transport(const json::Object& members, TransportState& t) {
  for (const auto& [key, value] : members) {
    if (key == key::TEMPO) {
      const auto tempo = finite_number(value);
      if (!tempo || !(*tempo > 0.0 && *tempo <= MAX_TEMPO)) return false;
      t.tempo = *tempo;
    } else if (key == key::TIME_SIGNATURE) {
      const json::Array* pair = value.if_array();
      if (pair == nullptr || pair->size() != 2) return false;
      const std::uint64_t* numerator = (*pair)[0].if_unsigned();
      const std::uint64_t* denominator = (*pair)[1].if_unsigned();
      if (numerator == nullptr || denominator == nullptr || *numerator < 1 ||
          *numerator > MAX_METER || !power_of_two(*denominator) || *denominator > MAX_METER) {
        return false;
      }
      t.numerator = static_cast<std::int32_t>(*numerator);
      t.denominator = static_cast<std::int32_t>(*denominator);
    } else if (key == key::SAMPLE_POSITION) {
      const auto position = finite_number(value);
      if (!position) return false;
      t.sample_position = *position;
    } else if (key == key::PPQ_POSITION) {
      const auto ppq = finite_number(value);
      if (!ppq) return false;
      t.ppq_position = *ppq;
      t.ppq_given = true;
    } else if (key == key::BAR_START_PPQ) {
      const auto bar = finite_number(value);
      if (!bar) return false;
      t.bar_start_ppq = *bar;
      t.bar_given = true;
    } else if (key == key::PLAYING) {
      if (!read_bool(value, t.playing)) return false;
    } else if (key == key::RECORDING) {
      if (!read_bool(value, t.recording)) return false;
    } else if (key == key::LOOP) {
      if (value.is_null()) {
        t.looping = false;
        continue;
      }
      const json::Array* range = value.if_array();
      if (range == nullptr || range->size() != 2) return false;
      const auto start = finite_number((*range)[0]);
      const auto end = finite_number((*range)[1]);
      if (!start || !end || !(*start < *end)) return false;
      t.looping = true;
      t.loop_start_ppq = *start;
      t.loop_end_ppq = *end;
    }
  }
  return true;
}

}  // namespace

// Members left out keep their values, moved on by the blocks since; a block without "transport"
// continues the last one. The plug-in sees kVstTransportChanged on the first block, when play,
// record or loop state changes, and when the position jumps.
std::expected<Session::TransportUpdate, std::string> Session::next_transport(
    const json::Object& request) const {
  TransportUpdate update{transport_, transport_moved_};
  const json::Value* given = json::find(request, key::TRANSPORT);
  if (given == nullptr) return update;
  const json::Object* members = given->if_object();
  TransportState& next = update.next;
  // A position given without a PPQ position is converted at the current tempo.
  if (members != nullptr && json::find(*members, key::SAMPLE_POSITION) != nullptr) {
    next.ppq_given = false;
    next.bar_given = false;
  }
  if (members == nullptr || !apply_transport(*members, next)) return fail(schema::text::TRANSPORT);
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

std::span<const PluginChange> Session::take_plugin_changes(std::uint64_t& dropped) noexcept {
  plugin_changes_.clear();
  dropped = 0;
  if (!features_.plugin_events) return {};
  dropped = take_changes(plugin_changes_).dropped;
  return plugin_changes_;
}

}  // namespace orvane
