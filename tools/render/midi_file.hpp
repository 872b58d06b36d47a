// Standard MIDI Files of types 0 and 1: channel events on one time line with the file's tempo
// map, and exact conversion of their times to seconds and samples.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "render/midi.hpp"

namespace orvane::render {

// Far above any real song; the reader refuses larger files before reading them.
inline constexpr std::size_t MAX_MIDI_FILE_BYTES = 16u << 20;
inline constexpr std::uint32_t DEFAULT_MICROSECONDS_PER_QUARTER = 500000;  // 120 per minute

struct MidiFileTiming {
  enum class Kind : std::uint8_t { ticks_per_quarter, smpte };
  Kind kind = Kind::ticks_per_quarter;
  std::uint16_t ticks_per_quarter = 0;
  // SMPTE: 24, 25, 29 (30000/1001 frames per second) or 30, and ticks per frame.
  std::uint8_t frames_per_second = 0;
  std::uint8_t ticks_per_frame = 0;
};

struct MidiFileEvent {
  std::uint64_t tick = 0;
  MidiMessage message;
};

struct TempoChange {
  std::uint64_t tick = 0;
  std::uint32_t microseconds_per_quarter = DEFAULT_MICROSECONDS_PER_QUARTER;
};

struct MidiFile {
  std::uint16_t format = 0;
  std::uint16_t tracks = 0;
  MidiFileTiming timing;
  // Channel events of all tracks by tick; equal ticks keep track order, then file order.
  std::vector<MidiFileEvent> events;
  // Tempo events of all tracks by tick, in the same order; they apply to every track.
  std::vector<TempoChange> tempo;
  // The latest end of any track.
  std::uint64_t end_tick = 0;
  // System exclusive events are read past; a VST 2 MIDI event cannot carry them.
  std::uint64_t skipped_sysex = 0;
};

// A time as an exact fraction of a second.
struct ExactTime {
  unsigned __int128 numerator = 0;
  std::uint64_t denominator = 1;
  double seconds() const;
  // The nearest sample; a time halfway between two samples goes to the later one.
  std::uint64_t sample(std::uint32_t sample_rate) const;
};

std::expected<MidiFile, std::string> parse_midi_file(std::string_view bytes);
std::expected<MidiFile, std::string> read_midi_file(const std::filesystem::path& path);

ExactTime time_at_tick(const MidiFile& file, std::uint64_t tick);

// The file's events at their samples, ending at the file's end.
MidiSequence to_sequence(const MidiFile& file, std::uint32_t sample_rate);

}  // namespace orvane::render
