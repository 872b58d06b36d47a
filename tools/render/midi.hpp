// MIDI messages placed at absolute sample times, and the rules shared by every MIDI source.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvane::render {

// A channel message of one to three bytes; unused data bytes are 0.
struct MidiMessage {
  std::uint8_t status = 0;
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;
  bool operator==(const MidiMessage&) const = default;
};

struct TimedMidi {
  std::uint64_t sample = 0;
  MidiMessage message;
  bool operator==(const TimedMidi&) const = default;
};

// Events in time order (equal times keep their source order) and the sample where the
// material ends, which may lie after the last event.
struct MidiSequence {
  std::vector<TimedMidi> events;
  std::uint64_t end_sample = 0;
};

// Data bytes that follow a channel status byte (0x80..0xEF): 1 for program change and channel
// pressure, else 2; -1 for anything that is not a channel status.
int channel_data_bytes(std::uint8_t status);

// Appends a note-off (0x80 | channel, note, 0) at `end_sample` for every note whose last
// event is a note-on with a non-zero velocity, in channel and then note order.
void close_sounding_notes(MidiSequence& sequence);

// Rounds seconds to the nearest sample; negative or non-finite seconds are refused.
std::expected<std::uint64_t, std::string> seconds_to_sample(double seconds,
                                                            std::uint32_t sample_rate);

enum class TimeUnit { seconds, samples };
// "seconds" or "samples".
std::expected<TimeUnit, std::string> parse_time_unit(const json::Value& value);
// A key time: seconds are any finite non-negative number, samples a non-negative integer.
std::expected<double, std::string> parse_time(const json::Value& value, TimeUnit unit);

// A MIDI list document: {"time": "seconds" | "samples", "events": [[TIME, [STATUS, DATA...]], ...]}
// with "time" defaulting to seconds. The end of the list is its last event.
std::expected<MidiSequence, std::string> parse_midi_list(std::string_view text,
                                                         std::uint32_t sample_rate);

}  // namespace orvane::render
