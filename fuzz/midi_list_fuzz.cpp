// Fuzz target: the MIDI list reader. An accepted list holds channel messages with their exact
// number of data bytes (unused bytes 0), in time order, ending at its last event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/midi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::render;
  auto list = parse_midi_list({reinterpret_cast<const char*>(data), size}, 48000);
  if (!list) {
    if (list.error().empty()) std::abort();
    return 0;
  }
  std::uint64_t sample = 0;
  for (const TimedMidi& event : list->events) {
    const int bytes = channel_data_bytes(event.message.status);
    if (bytes < 0 || event.sample < sample || event.sample > list->end_sample) std::abort();
    if (event.message.data1 > 127 || event.message.data2 > 127) std::abort();
    if (bytes == 1 && event.message.data2 != 0) std::abort();
    sample = event.sample;
  }
  return 0;
}
