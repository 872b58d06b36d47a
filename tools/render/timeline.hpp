// Musical time for a render: the tempo map (one tempo, or a MIDI file's changes) and the meter,
// turning a sample position into beats (PPQ: quarter notes since the start) and back. The
// plug-in's transport follows it block by block, and MIDI the plug-in sends is written at its
// ticks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "render/midi_file.hpp"

namespace orvane::render {

inline constexpr double DEFAULT_TEMPO = 120.0;

struct TimeSignature {
  std::uint32_t numerator = 4;
  std::uint32_t denominator = 4;  // a power of two
  bool operator==(const TimeSignature&) const = default;
};

// "N/D": 1 to 256 over a power of two up to 256.
std::expected<TimeSignature, std::string> parse_time_signature(std::string_view text);
// Beats per minute above 0, at most 10,000.
std::expected<double, std::string> parse_tempo(std::string_view text);

// Where the music is at one sample.
struct MusicalPosition {
  double ppq = 0;    // quarter notes since the start
  double tempo = 0;  // beats per minute in force there
};

class Timeline {
 public:
  // One tempo throughout.
  static Timeline constant(double tempo, TimeSignature meter, std::uint32_t sample_rate);
  // The tempo changes of a MIDI file with ticks per quarter note; a file timed in SMPTE frames
  // has no beats, and runs at the default tempo.
  static Timeline from_midi_file(const MidiFile& file, TimeSignature meter,
                                 std::uint32_t sample_rate);

  MusicalPosition at(double sample) const;
  double sample_at(double ppq) const;
  TimeSignature meter() const { return meter_; }
  std::uint32_t sample_rate() const { return sample_rate_; }

  struct Segment {
    double sample = 0;  // where the tempo starts
    double ppq = 0;
    double tempo = 0;
  };
  const std::vector<Segment>& segments() const { return segments_; }

 private:
  Timeline(std::vector<Segment> segments, TimeSignature meter, std::uint32_t sample_rate)
      : segments_(std::move(segments)), meter_(meter), sample_rate_(sample_rate) {}
  std::vector<Segment> segments_;  // at least one, the first at sample 0
  TimeSignature meter_;
  std::uint32_t sample_rate_;
};

}  // namespace orvane::render
