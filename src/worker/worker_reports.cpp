// The members the extensions add to replies: what the plug-in did on its own since the last
// reply (a new latency, its parameter changes) and the MIDI it sent during a block.
#include "core/schema.hpp"
#include "worker/worker.hpp"

namespace orvane {
namespace {

namespace key = schema::key;

const char* kind_name(PluginChange::Kind kind) {
  switch (kind) {
    case PluginChange::Kind::begin:
      return schema::change_kind::BEGIN;
    case PluginChange::Kind::end:
      return schema::change_kind::END;
    case PluginChange::Kind::value:
      break;
  }
  return schema::change_kind::VALUE;
}

json::Value change_object(const PluginChange& change) {
  json::Object object;
  object.emplace(key::INDEX, std::uint64_t(change.index));
  object.emplace(key::KIND, kind_name(change.kind));
  if (change.kind == PluginChange::Kind::value) {
    object.emplace(key::VALUE, static_cast<double>(change.value));
  }
  return object;
}

}  // namespace

void Worker::add_plugin_reports(json::Value& result) {
  json::Object* members = result.if_object();
  if (members == nullptr) return;
  if (const auto latency = session_->latency_change()) members->emplace(key::LATENCY_FRAMES, *latency);
  if (!session_->features().plugin_events) return;
  std::uint64_t dropped = 0;
  const std::span<const PluginChange> changes = session_->take_plugin_changes(dropped);
  if (!changes.empty()) {
    json::Array list;
    list.reserve(changes.size());
    for (const PluginChange& change : changes) list.push_back(change_object(change));
    members->emplace(key::PARAMETER_CHANGES, std::move(list));
  }
  if (dropped != 0) members->emplace(key::PARAMETER_CHANGES_DROPPED, dropped);
}

void Worker::add_midi_out(json::Object& result, const ProcessedBlock& block) {
  if (!block.midi_out.empty()) {
    json::Array events;
    events.reserve(block.midi_out.size());
    for (const vst2::MidiEvent& event : block.midi_out) {
      // [delta, status, data1, data2], as the request's "midi" has them.
      json::Array fields;
      fields.reserve(4);
      fields.emplace_back(std::int64_t{event.deltaFrames});
      for (int k = 0; k < 3; ++k) fields.emplace_back(std::uint64_t{event.midiData[k]});
      events.emplace_back(std::move(fields));
    }
    result.emplace(key::MIDI_OUT, std::move(events));
  }
  if (block.midi_out_dropped != 0) result.emplace(key::MIDI_OUT_DROPPED, block.midi_out_dropped);
}

}  // namespace orvane
