// Fuzz target: the Standard MIDI File reader. Whatever it accepts keeps its events and tempo
// changes in tick order, within the file's end, with channel statuses only, and converts to a
// sample sequence in time order that ends at or after its last event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/midi_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::render;
  auto file = parse_midi_file({reinterpret_cast<const char*>(data), size});
  if (!file) {
    if (file.error().empty()) std::abort();
    return 0;
  }
  std::uint64_t tick = 0;
  for (const MidiFileEvent& event : file->events) {
    if (event.tick < tick || event.tick > file->end_tick) std::abort();
    if (channel_data_bytes(event.message.status) < 0) std::abort();
    tick = event.tick;
  }
  tick = 0;
  for (const TempoChange& change : file->tempo) {
    if (change.tick < tick || change.microseconds_per_quarter == 0) std::abort();
    tick = change.tick;
  }
  for (std::uint32_t rate : {44100u, 192000u}) {
    const MidiSequence sequence = to_sequence(*file, rate);
    std::uint64_t sample = 0;
    for (const TimedMidi& event : sequence.events) {
      if (event.sample < sample || event.sample > sequence.end_sample) std::abort();
      sample = event.sample;
    }
  }
  return 0;
}
