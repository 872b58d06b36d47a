// The bridge's atom ports: what the host's events input holds for one block (channel MIDI and
// time:Position), and the MIDI the plug-in sent, written to the events output. Nothing here
// allocates: the audio thread calls both for every block.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/plugin.hpp"

namespace orvane::lv2 {

// The URIDs the atom ports use; all 0 without the host's urid:map (then no event is read).
struct EventUrids {
  LV2_URID midi_event = 0;
  LV2_URID sequence = 0;
  LV2_URID object = 0;
  LV2_URID blank = 0;
  LV2_URID position = 0;
  LV2_URID frame = 0;
  LV2_URID speed = 0;
  LV2_URID bar = 0;
  LV2_URID bar_beat = 0;
  LV2_URID beat_unit = 0;
  LV2_URID beats_per_bar = 0;
  LV2_URID beats_per_minute = 0;
  LV2_URID atom_int = 0;
  LV2_URID atom_long = 0;
  LV2_URID atom_float = 0;
  LV2_URID atom_double = 0;

  static EventUrids map(LV2_URID_Map* map);
};

// The host's time:Position objects of one block, as the worker's transport at the block's first
// frame. Members the host leaves out or gives out of range keep the values before.
class TransportReader {
 public:
  // Reads one time:Position object at `frame` of a block; false when it is none.
  bool read(const EventUrids& urids, const LV2_Atom_Object* object, std::uint32_t frame,
            double sample_rate);
  const host::Transport& transport() const { return transport_; }

 private:
  host::Transport transport_{.playing = false};
};

// Fills `midi` (up to its capacity, in time order) with the channel MIDI of the sequence that
// the worker takes, at frames below `frames`, and passes time:Position objects to `transport`.
// Returns whether a position came. `capacity` is the sequence's size as the host connected it.
bool read_events(const EventUrids& urids, const LV2_Atom_Sequence* sequence, std::uint32_t frames,
                 bool take_midi, double sample_rate, std::vector<host::MidiEvent>& midi,
                 TransportReader& transport);

// The events output: emptied at the start of a block, MIDI appended at frames of the block.
class MidiWriter {
 public:
  // Takes the port's buffer for this block; its atom size is the capacity the host gave.
  void start(LV2_Atom_Sequence* port, const EventUrids& urids);
  // Appends what fits; returns how many did not.
  std::size_t append(std::span<const host::MidiEvent> events, std::uint32_t offset);

 private:
  LV2_Atom_Sequence* port_ = nullptr;
  std::uint32_t capacity_ = 0;
  LV2_URID midi_event_ = 0;
};

}  // namespace orvane::lv2
