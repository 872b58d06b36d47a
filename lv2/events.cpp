#include "lv2/events.hpp"

#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/time/time.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace orvane::lv2 {
namespace {

// The host's buffers are read only within the sizes they state, each event and property
// checked against what is left, so that a malformed sequence ends the reading, not the host.
template <typename Visit>
void for_each_event(const LV2_Atom_Sequence* sequence, Visit visit) {
  const auto* at = reinterpret_cast<const std::uint8_t*>(sequence + 1);
  const std::uint8_t* end = reinterpret_cast<const std::uint8_t*>(&sequence->body) + sequence->atom.size;
  while (at + sizeof(LV2_Atom_Event) <= end) {
    const auto* event = reinterpret_cast<const LV2_Atom_Event*>(at);
    if (event->body.size > static_cast<std::size_t>(end - at) - sizeof(LV2_Atom_Event)) return;
    visit(*event);
    at += lv2_atom_pad_size(static_cast<std::uint32_t>(sizeof(LV2_Atom_Event) + event->body.size));
  }
}

std::optional<double> number(const EventUrids& u, const LV2_Atom& atom) {
  const void* body = &atom + 1;
  if (atom.type == u.atom_float && atom.size >= sizeof(float)) return *static_cast<const float*>(body);
  if (atom.type == u.atom_double && atom.size >= sizeof(double)) return *static_cast<const double*>(body);
  if (atom.type == u.atom_int && atom.size >= sizeof(std::int32_t)) return *static_cast<const std::int32_t*>(body);
  if (atom.type == u.atom_long && atom.size >= sizeof(std::int64_t)) return static_cast<double>(*static_cast<const std::int64_t*>(body));
  return std::nullopt;
}

bool whole(std::optional<double> value, double low, double high) {
  return value && std::isfinite(*value) && *value >= low && *value <= high &&
         *value == std::floor(*value);
}

// The bytes of a MIDI message by its status.
std::uint32_t message_size(std::uint8_t status) {
  const std::uint8_t kind = status & 0xF0;
  if (kind == 0xC0 || kind == 0xD0 || status == 0xF1 || status == 0xF3) return 2;
  if (kind == 0xF0 && status != 0xF2) return 1;
  return 3;
}

}  // namespace

EventUrids EventUrids::map(LV2_URID_Map* map) {
  if (map == nullptr) return {};
  const auto id = [map](const char* uri) { return map->map(map->handle, uri); };
  return {.midi_event = id(LV2_MIDI__MidiEvent),
          .sequence = id(LV2_ATOM__Sequence),
          .object = id(LV2_ATOM__Object),
          .blank = id(LV2_ATOM__Blank),
          .position = id(LV2_TIME__Position),
          .frame = id(LV2_TIME__frame),
          .speed = id(LV2_TIME__speed),
          .bar = id(LV2_TIME__bar),
          .bar_beat = id(LV2_TIME__barBeat),
          .beat_unit = id(LV2_TIME__beatUnit),
          .beats_per_bar = id(LV2_TIME__beatsPerBar),
          .beats_per_minute = id(LV2_TIME__beatsPerMinute),
          .atom_int = id(LV2_ATOM__Int),
          .atom_long = id(LV2_ATOM__Long),
          .atom_float = id(LV2_ATOM__Float),
          .atom_double = id(LV2_ATOM__Double)};
}

bool TransportReader::read(const EventUrids& u, const LV2_Atom_Object* object,
                           std::uint32_t frame, double sample_rate) {
  if (u.position == 0 || (object->atom.type != u.object && object->atom.type != u.blank) ||
      object->atom.size < sizeof(LV2_Atom_Object_Body) || object->body.otype != u.position) {
    return false;
  }
  std::optional<double> position, speed, bar, bar_beat, beat_unit, beats_per_bar, tempo;
  const auto* at = reinterpret_cast<const std::uint8_t*>(object + 1);
  const std::uint8_t* end = reinterpret_cast<const std::uint8_t*>(&object->body) + object->atom.size;
  while (at + sizeof(LV2_Atom_Property_Body) <= end) {
    const auto* property = reinterpret_cast<const LV2_Atom_Property_Body*>(at);
    const std::size_t left = static_cast<std::size_t>(end - at) - sizeof(LV2_Atom_Property_Body);
    if (property->value.size > left) break;
    const std::optional<double> value = number(u, property->value);
    if (property->key == u.frame) position = value;
    else if (property->key == u.speed) speed = value;
    else if (property->key == u.bar) bar = value;
    else if (property->key == u.bar_beat) bar_beat = value;
    else if (property->key == u.beat_unit) beat_unit = value;
    else if (property->key == u.beats_per_bar) beats_per_bar = value;
    else if (property->key == u.beats_per_minute) tempo = value;
    at += lv2_atom_pad_size(
        static_cast<std::uint32_t>(sizeof(LV2_Atom_Property_Body) + property->value.size));
  }
  host::Transport& t = transport_;
  if (tempo && std::isfinite(*tempo) && *tempo > 0 && *tempo <= 10000) t.tempo = *tempo;
  if (whole(beats_per_bar, 1, 256)) t.numerator = static_cast<std::uint32_t>(*beats_per_bar);
  if (whole(beat_unit, 1, 256) && std::has_single_bit(static_cast<std::uint32_t>(*beat_unit))) {
    t.denominator = static_cast<std::uint32_t>(*beat_unit);
  }
  if (speed && std::isfinite(*speed)) t.playing = *speed != 0;
  // The object describes the frame it comes at; the worker takes the block's first frame.
  const double moved = t.playing ? frame : 0;
  if (position && std::isfinite(*position)) t.sample_position = *position - moved;
  const double quarters_per_beat = 4.0 / t.denominator;
  if (bar && bar_beat && std::isfinite(*bar) && std::isfinite(*bar_beat)) {
    const double bar_start = *bar * t.numerator * quarters_per_beat;
    const double beats_moved = moved * t.tempo / 60.0 / sample_rate;
    t.bar_start_ppq = bar_start;
    t.ppq_position = bar_start + *bar_beat * quarters_per_beat - beats_moved * quarters_per_beat;
  } else {
    // Derived by the worker from the sample position at the tempo.
    t.bar_start_ppq.reset();
    t.ppq_position.reset();
  }
  return true;
}

bool read_events(const EventUrids& u, const LV2_Atom_Sequence* sequence, std::uint32_t frames,
                 bool take_midi, double sample_rate, std::vector<host::MidiEvent>& midi,
                 TransportReader& transport) {
  midi.clear();
  if (sequence == nullptr || u.sequence == 0 || sequence->atom.size < sizeof(LV2_Atom_Sequence_Body)) {
    return false;
  }
  bool positioned = false;
  for_each_event(sequence, [&](const LV2_Atom_Event& event) {
    const auto at = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(event.time.frames, 0, std::int64_t{frames} - 1));
    if (event.body.type != u.midi_event) {
      positioned |= transport.read(u, reinterpret_cast<const LV2_Atom_Object*>(&event.body), at,
                                   sample_rate);
      return;
    }
    // Channel messages only; the worker refuses anything else, and would the whole block.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&event + 1);
    const std::uint32_t size = event.body.size;
    if (!take_midi || size == 0 || size > 3 || midi.size() == midi.capacity()) return;
    if (bytes[0] < 0x80 || bytes[0] >= 0xF0) return;
    if ((size > 1 && bytes[1] > 0x7F) || (size > 2 && bytes[2] > 0x7F)) return;
    host::MidiEvent e{.delta = at,
                      .status = bytes[0],
                      .data1 = size > 1 ? bytes[1] : std::uint8_t{0},
                      .data2 = size > 2 ? bytes[2] : std::uint8_t{0}};
    // Hosts send in time order; one that does not gets its event at the latest frame so far.
    if (!midi.empty()) e.delta = std::max(e.delta, midi.back().delta);
    midi.push_back(e);
  });
  return positioned;
}

void MidiWriter::start(LV2_Atom_Sequence* port, const EventUrids& urids) {
  port_ = port;
  midi_event_ = urids.midi_event;
  if (port_ == nullptr) return;
  capacity_ = port_->atom.size;
  if (capacity_ < sizeof(LV2_Atom_Sequence_Body) || urids.sequence == 0) {
    port_ = nullptr;
    return;
  }
  port_->atom.type = urids.sequence;
  port_->atom.size = sizeof(LV2_Atom_Sequence_Body);
  port_->body.unit = 0;
  port_->body.pad = 0;
}

std::size_t MidiWriter::append(std::span<const host::MidiEvent> events, std::uint32_t offset) {
  if (port_ == nullptr) return events.size();
  std::size_t lost = 0;
  for (const host::MidiEvent& e : events) {
    struct {
      LV2_Atom_Event header;
      std::uint8_t message[3];
    } event{};
    event.header.time.frames = std::int64_t{offset} + e.delta;
    event.header.body.type = midi_event_;
    event.header.body.size = message_size(e.status);
    event.message[0] = e.status;
    event.message[1] = e.data1;
    event.message[2] = e.data2;
    if (lv2_atom_sequence_append_event(port_, capacity_, &event.header) == nullptr) ++lost;
  }
  return lost;
}

}  // namespace orvane::lv2
