// Fuzz target: the LV2 bridge's reader of the host's events input (channel MIDI and
// time:Position objects in an atom sequence) with any bytes as the sequence's body, and the
// bridge's settings file reader with the same bytes as text. The reader never reads past the
// sequence, keeps only MIDI the worker takes, in time order, within the block, and gives only
// a transport the worker accepts; the writer never writes past the capacity it was given.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lv2/bundle_format.hpp"
#include "lv2/events.hpp"

namespace {

using namespace orvane;

LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri) {
  static std::vector<std::string> mapped;
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    if (mapped[i] == uri) return static_cast<LV2_URID>(i + 1);
  }
  mapped.emplace_back(uri);
  return static_cast<LV2_URID>(mapped.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  LV2_URID_Map map{nullptr, map_uri};
  const lv2::EventUrids urids = lv2::EventUrids::map(&map);
  // The sequence in a buffer of exactly its stated size, 8-byte aligned as hosts give it.
  std::vector<std::uint64_t> buffer(1 + (sizeof(LV2_Atom_Sequence) + size) / 8);
  auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(buffer.data());
  sequence->atom = {static_cast<std::uint32_t>(sizeof(LV2_Atom_Sequence_Body) + size), urids.sequence};
  sequence->body = {0, 0};
  std::memcpy(sequence + 1, data, size);
  constexpr std::uint32_t frames = 64;
  std::vector<host::MidiEvent> midi;
  midi.reserve(16);
  lv2::TransportReader transport;
  lv2::read_events(urids, sequence, frames, true, 48000, midi, transport);
  if (midi.size() > 16) std::abort();
  for (std::size_t i = 0; i < midi.size(); ++i) {
    const host::MidiEvent& e = midi[i];
    if (e.delta >= frames || (i > 0 && e.delta < midi[i - 1].delta)) std::abort();
    if (e.status < 0x80 || e.status >= 0xF0 || e.data1 > 0x7F || e.data2 > 0x7F) std::abort();
  }
  const host::Transport& t = transport.transport();
  if (!(t.tempo > 0 && t.tempo <= 10000) || t.numerator < 1 || t.numerator > 256 ||
      t.denominator > 256 || !std::has_single_bit(t.denominator) ||
      !std::isfinite(t.sample_position)) {
    std::abort();
  }
  // What was read, written back within a capacity smaller than it needs.
  std::vector<std::uint64_t> out(8);
  auto* written = reinterpret_cast<LV2_Atom_Sequence*>(out.data());
  written->atom.size = 40;  // the body and one event of 16 bytes and its MIDI, no more
  lv2::MidiWriter writer;
  writer.start(written, urids);
  const std::size_t lost = writer.append(midi, 0);
  if (written->atom.size > 40 || lost + (written->atom.size - 8) / 24 != midi.size()) std::abort();

  auto settings = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (settings) (void)lv2::config_from_json(*settings);
  return 0;
}
