// Fuzz target: what the host library reads of the plug-in's reports in a reply ("midi_out",
// "parameter_changes") and the render's texts for the transport and the outputs. Each input
// line goes to every reader; what a reader accepts must hold its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "host/plugin_reports.hpp"
#include "render/layout.hpp"
#include "render/timeline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::vector<host::MidiEvent> midi;
    if (host::detail::scan_midi_out(line, midi)) {
      for (const host::MidiEvent& event : midi) {
        if (event.status < 0x80 || event.data1 > 127 || event.data2 > 127) std::abort();
      }
    }
    std::vector<host::ParameterChange> changes;
    (void)host::detail::scan_parameter_changes(line, changes);
    if (auto outputs = render::parse_output_list(line)) {
      for (std::uint32_t output : *outputs) {
        if (output >= 1024) std::abort();
      }
    }
    if (auto meter = render::parse_time_signature(line)) {
      if (meter->denominator == 0 || (meter->denominator & (meter->denominator - 1)) != 0) {
        std::abort();
      }
    }
    if (auto tempo = render::parse_tempo(line); tempo && !(*tempo > 0 && *tempo <= 10000)) {
      std::abort();
    }
  }
  return 0;
}
