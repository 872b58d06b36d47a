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

// One event of the track: its tick and its bytes after the delta time.
struct TrackEvent {
  std::uint64_t tick = 0;
  std::string bytes;
};

TrackEvent meta(std::uint64_t tick, std::uint8_t type, std::string_view data) {
  TrackEvent event{tick, {'\xFF', static_cast<char>(type)}};
  put_vlq(event.bytes, data.size());
  event.bytes += data;
  return event;
}

std::uint64_t tick_of(double ppq, std::uint16_t ticks_per_quarter) {
  return static_cast<std::uint64_t>(std::llround(std::max(0.0, ppq) * ticks_per_quarter));
}

}  // namespace

std::string midi_file_bytes(std::span<const TimedMidi> events, const Timeline& timeline,
                            std::uint16_t ticks_per_quarter, std::uint64_t end_sample) {
  // The meter and the tempo changes first at their ticks, then the messages; a stable sort by
  // tick keeps a tempo change ahead of the messages it times and messages in their order.
  std::vector<TrackEvent> track;
  const TimeSignature meter = timeline.meter();
  track.push_back(meta(0, 0x58,
                       std::string{static_cast<char>(meter.numerator),
                                   static_cast<char>(std::countr_zero(meter.denominator)), 24, 8}));
  for (const Timeline::Segment& segment : timeline.segments()) {
    const auto micros = static_cast<std::uint32_t>(std::llround(60e6 / segment.tempo));
    track.push_back(meta(tick_of(segment.ppq, ticks_per_quarter), 0x51,
                         std::string{static_cast<char>((micros >> 16) & 0xFF),
                                     static_cast<char>((micros >> 8) & 0xFF),
                                     static_cast<char>(micros & 0xFF)}));
  }
  std::vector<TimedMidi> sorted(events.begin(), events.end());
  std::ranges::stable_sort(sorted, {}, &TimedMidi::sample);
  for (const TimedMidi& event : sorted) {
    const int data = channel_data_bytes(event.message.status);
    if (data < 0) continue;
    TrackEvent message{tick_of(timeline.at(static_cast<double>(event.sample)).ppq, ticks_per_quarter),
                       {static_cast<char>(event.message.status),
                        static_cast<char>(event.message.data1 & 0x7F)}};
    if (data == 2) message.bytes += static_cast<char>(event.message.data2 & 0x7F);
    track.push_back(std::move(message));
  }
  std::ranges::stable_sort(track, {}, &TrackEvent::tick);
  const std::uint64_t end =
      std::max(track.back().tick,
               tick_of(timeline.at(static_cast<double>(end_sample)).ppq, ticks_per_quarter));
  track.push_back(meta(end, 0x2F, {}));

  std::string body;
  std::uint64_t tick = 0;
  for (const TrackEvent& event : track) {
    put_vlq(body, event.tick - tick);
    tick = event.tick;
    body += event.bytes;
  }
  std::string file = "MThd";
  put_u32(file, 6);
  put_u16(file, 0);  // one track
  put_u16(file, 1);
  put_u16(file, ticks_per_quarter);
  file += "MTrk";
  put_u32(file, static_cast<std::uint32_t>(body.size()));
  file += body;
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
