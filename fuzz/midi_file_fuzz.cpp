// Fuzz target: the Standard MIDI File reader. Whatever it accepts keeps its events and tempo
// changes in tick order, within the file's end, with channel statuses only, and converts to a
// sample sequence in time order that ends at or after its last event.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "render/midi_file.hpp"

namespace {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::render;
  auto file = parse_midi_file({reinterpret_cast<const char*>(data), size});
  if (!file) {
    require(!file.error().empty(), "an error has a text");
    return 0;
  }
  std::uint64_t tick = 0;
  for (const MidiFileEvent& event : file->events) {
    require(event.tick >= tick, "events in tick order");
    require(event.tick <= file->end_tick, "events before the end");
    require(channel_data_bytes(event.message.status) >= 0, "channel messages only");
    tick = event.tick;
  }
  tick = 0;
  for (const TempoChange& change : file->tempo) {
    require(change.tick >= tick, "tempo changes in tick order");
    tick = change.tick;
  }
  for (std::uint32_t rate : {44100u, 192000u}) {
    const MidiSequence sequence = to_sequence(*file, rate);
    std::uint64_t sample = 0;
    for (const TimedMidi& event : sequence.events) {
      require(event.sample >= sample, "samples in order");
      require(event.sample <= sequence.end_sample, "samples before the end");
      sample = event.sample;
    }
  }
  return 0;
}
