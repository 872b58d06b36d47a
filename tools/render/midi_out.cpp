#include "render/midi_out.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>

#include "core/fail.hpp"

namespace orvane::render {
namespace {

void put_u16(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, value >> 16);
  put_u16(out, value & 0xFFFF);
}

// A variable-length quantity: seven bits a byte, most significant first.
void put_vlq(std::string& out, std::uint64_t value) {
  char bytes[10];
  int count = 0;
  do {
    bytes[count++] = static_cast<char>(value & 0x7F);
    value >>= 7;
  } while (value != 0 && count < 10);
  while (count > 1) out += static_cast<char>(bytes[--count] | 0x80);
  out += bytes[0];
}

struct TrackWriter {
  std::string track;
  std::uint64_t tick = 0;
  void delta_to(std::uint64_t at) {
    put_vlq(track, at > tick ? at - tick : 0);
    tick = std::max(tick, at);
  }
  void meta(std::uint64_t at, std::uint8_t type, std::string_view data) {
    delta_to(at);
    track += '\xFF';
    track += static_cast<char>(type);
    put_vlq(track, data.size());
    track += data;
  }
};

std::uint64_t tick_of(double ppq, std::uint16_t ticks_per_quarter) {
  return static_cast<std::uint64_t>(std::llround(std::max(0.0, ppq) * ticks_per_quarter));
}

}  // namespace

std::string midi_file_bytes(std::span<const TimedMidi> events, const Timeline& timeline,
                            std::uint16_t ticks_per_quarter, std::uint64_t end_sample) {
  std::vector<TimedMidi> sorted(events.begin(), events.end());
  std::ranges::stable_sort(sorted, {}, &TimedMidi::sample);
  TrackWriter w;
  const TimeSignature meter = timeline.meter();
  const std::string signature{static_cast<char>(meter.numerator),
                              static_cast<char>(std::countr_zero(meter.denominator)), 24, 8};
  w.meta(0, 0x58, signature);
  for (const Timeline::Segment& segment : timeline.segments()) {
    const auto micros = static_cast<std::uint32_t>(std::llround(60e6 / segment.tempo));
    const std::string tempo{static_cast<char>((micros >> 16) & 0xFF),
                            static_cast<char>((micros >> 8) & 0xFF), static_cast<char>(micros & 0xFF)};
    w.meta(tick_of(segment.ppq, ticks_per_quarter), 0x51, tempo);
  }
  for (const TimedMidi& event : sorted) {
    const int data = channel_data_bytes(event.message.status);
    if (data < 0) continue;
    w.delta_to(tick_of(timeline.at(static_cast<double>(event.sample)).ppq, ticks_per_quarter));
    w.track += static_cast<char>(event.message.status);
    w.track += static_cast<char>(event.message.data1 & 0x7F);
    if (data == 2) w.track += static_cast<char>(event.message.data2 & 0x7F);
  }
  w.meta(tick_of(timeline.at(static_cast<double>(end_sample)).ppq, ticks_per_quarter), 0x2F, {});

  std::string file = "MThd";
  put_u32(file, 6);
  put_u16(file, 0);  // one track
  put_u16(file, 1);
  put_u16(file, ticks_per_quarter);
  file += "MTrk";
  put_u32(file, static_cast<std::uint32_t>(w.track.size()));
  file += w.track;
  return file;
}

std::expected<void, std::string> write_midi_file(const std::filesystem::path& path,
                                                 std::span<const TimedMidi> events,
                                                 const Timeline& timeline,
                                                 std::uint16_t ticks_per_quarter,
                                                 std::uint64_t end_sample) {
  const std::string bytes = midi_file_bytes(events, timeline, ticks_per_quarter, end_sample);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail("Write " + path.string() + ": the MIDI file could not be written");
  return {};
}

}  // namespace orvane::render
