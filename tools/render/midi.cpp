#include "render/midi.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>

#include "core/fail.hpp"

namespace orvane::render {

int channel_data_bytes(std::uint8_t status) {
  if (status < 0x80 || status >= 0xF0) return -1;
  const std::uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

void close_sounding_notes(MidiSequence& sequence) {
  std::array<std::bitset<128>, 16> sounding;
  for (const TimedMidi& event : sequence.events) {
    const MidiMessage& m = event.message;
    const std::uint8_t kind = m.status & 0xF0;
    if (kind != 0x80 && kind != 0x90) continue;
    sounding[m.status & 0x0F][m.data1 & 0x7F] = kind == 0x90 && m.data2 != 0;
  }
  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    for (std::uint8_t note = 0; note < 128; ++note) {
      if (!sounding[channel][note]) continue;
      sequence.events.push_back(
          {sequence.end_sample, {static_cast<std::uint8_t>(0x80 | channel), note, 0}});
    }
  }
}

std::expected<std::uint64_t, std::string> seconds_to_sample(double seconds,
                                                            std::uint32_t sample_rate) {
  const double sample = std::round(seconds * sample_rate);
  // 2^53: every sample index below it is exact in a double.
  if (!std::isfinite(sample) || seconds < 0 || sample >= 9007199254740992.0) {
    return fail("Time " + std::to_string(seconds) + " s is not a usable time");
  }
  return static_cast<std::uint64_t>(sample);
}

std::expected<TimeUnit, std::string> parse_time_unit(const json::Value& value) {
  const std::string* text = value.if_string();
  if (text && *text == "seconds") return TimeUnit::seconds;
  if (text && *text == "samples") return TimeUnit::samples;
  return fail("\"time\" must be \"seconds\" or \"samples\"");
}

std::expected<double, std::string> parse_time(const json::Value& value, TimeUnit unit) {
  if (unit == TimeUnit::samples) {
    if (const auto* u = value.if_unsigned()) return static_cast<double>(*u);
    return fail("a time in samples must be a non-negative integer");
  }
  const auto number = value.number();
  if (!number || *number < 0) return fail("a time in seconds must be a non-negative number");
  return *number;
}

namespace {

std::expected<MidiMessage, std::string> parse_message(const json::Value& value) {
  const json::Array* bytes = value.if_array();
  if (!bytes || bytes->empty()) return fail("MIDI bytes must be a non-empty array of integers");
  std::array<std::uint64_t, 3> b{};
  for (std::size_t i = 0; i < bytes->size() && i < 3; ++i) {
    const auto* u = (*bytes)[i].if_unsigned();
    if (!u || *u > 255) return fail("MIDI bytes must be integers 0 to 255");
    b[i] = *u;
  }
  const int data = channel_data_bytes(static_cast<std::uint8_t>(b[0]));
  if (data < 0) return fail("MIDI events must be channel messages (status 128 to 239)");
  if (bytes->size() != static_cast<std::size_t>(data) + 1) {
    return fail("MIDI status " + std::to_string(b[0]) + " takes " + std::to_string(data) +
                " data bytes");
  }
  if (b[1] > 127 || b[2] > 127) return fail("MIDI data bytes must be 0 to 127");
  return MidiMessage{static_cast<std::uint8_t>(b[0]), static_cast<std::uint8_t>(b[1]),
                     static_cast<std::uint8_t>(b[2])};
}

std::expected<TimedMidi, std::string> parse_event(const json::Value& value, TimeUnit unit,
                                                  std::uint32_t sample_rate) {
  const json::Array* pair = value.if_array();
  if (!pair || pair->size() != 2) return fail("a MIDI event must be [TIME, [STATUS, DATA...]]");
  auto time = parse_time((*pair)[0], unit);
  if (!time) return std::unexpected(time.error());
  auto sample = unit == TimeUnit::samples
                    ? std::expected<std::uint64_t, std::string>(*(*pair)[0].if_unsigned())
                    : seconds_to_sample(*time, sample_rate);
  if (!sample) return std::unexpected(sample.error());
  auto message = parse_message((*pair)[1]);
  if (!message) return std::unexpected(message.error());
  return TimedMidi{*sample, *message};
}

}  // namespace

std::expected<MidiSequence, std::string> parse_midi_list(std::string_view text,
                                                         std::uint32_t sample_rate) {
  auto document = json::parse(text);
  if (!document) return fail("MIDI list: " + document.error());
  const json::Object* root = document->if_object();
  if (!root) return fail("MIDI list: the document must be an object");
  for (const auto& [key, value] : *root) {
    if (key != "time" && key != "events") return fail("MIDI list: unknown key \"" + key + "\"");
  }
  TimeUnit unit = TimeUnit::seconds;
  if (const json::Value* time = json::find(*root, "time")) {
    auto parsed = parse_time_unit(*time);
    if (!parsed) return fail("MIDI list: " + parsed.error());
    unit = *parsed;
  }
  const json::Value* events = json::find(*root, "events");
  const json::Array* list = events ? events->if_array() : nullptr;
  if (!list) return fail("MIDI list: \"events\" must be an array");
  MidiSequence sequence;
  sequence.events.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto event = parse_event((*list)[i], unit, sample_rate);
    if (!event) return fail("MIDI list: event " + std::to_string(i) + ": " + event.error());
    sequence.events.push_back(*event);
  }
  std::ranges::stable_sort(sequence.events, {}, &TimedMidi::sample);
  if (!sequence.events.empty()) sequence.end_sample = sequence.events.back().sample;
  return sequence;
}

}  // namespace orvane::render
