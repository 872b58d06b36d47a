#include "render/timeline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/fail.hpp"

namespace orvane::render {
namespace {

constexpr double MAX_TEMPO = 10000.0;
constexpr std::uint32_t MAX_METER = 256;

std::optional<std::uint32_t> whole_number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double samples_per_beat(double tempo, std::uint32_t sample_rate) {
  return 60.0 * sample_rate / tempo;
}

}  // namespace

std::expected<TimeSignature, std::string> parse_time_signature(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto numerator = whole_number(text.substr(0, slash));
  const auto denominator =
      slash == std::string_view::npos ? std::nullopt : whole_number(text.substr(slash + 1));
  if (!numerator || !denominator || *numerator < 1 || *numerator > MAX_METER ||
      *denominator < 1 || *denominator > MAX_METER || (*denominator & (*denominator - 1)) != 0) {
    return fail("a time signature is N/D: N from 1 to 256, D a power of two up to 256");
  }
  return TimeSignature{*numerator, *denominator};
}

std::expected<double, std::string> parse_tempo(std::string_view text) {
  double tempo = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), tempo);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(tempo) ||
      !(tempo > 0 && tempo <= MAX_TEMPO)) {
    return fail("a tempo is a number of beats per minute above 0, at most 10000");
  }
  return tempo;
}

Timeline Timeline::constant(double tempo, TimeSignature meter, std::uint32_t sample_rate) {
  return Timeline({{0, 0, tempo}}, meter, sample_rate);
}

Timeline Timeline::from_midi_file(const MidiFile& file, TimeSignature meter,
                                  std::uint32_t sample_rate) {
  if (file.timing.kind != MidiFileTiming::Kind::ticks_per_quarter ||
      file.timing.ticks_per_quarter == 0) {
    return constant(DEFAULT_TEMPO, meter, sample_rate);
  }
  const double ticks_per_quarter = file.timing.ticks_per_quarter;
  std::vector<Segment> segments{{0, 0, 60e6 / DEFAULT_MICROSECONDS_PER_QUARTER}};
  for (const TempoChange& change : file.tempo) {
    if (change.microseconds_per_quarter == 0) continue;  // no beats to speak of: ignored
    const Segment segment{time_at_tick(file, change.tick).seconds() * sample_rate,
                          static_cast<double>(change.tick) / ticks_per_quarter,
                          60e6 / change.microseconds_per_quarter};
    // A change at the start, or several at one tick: the last one holds.
    if (segments.back().ppq == segment.ppq) {
      segments.back() = segment;
    } else {
      segments.push_back(segment);
    }
  }
  return Timeline(std::move(segments), meter, sample_rate);
}

MusicalPosition Timeline::at(double sample) const {
  auto after = std::ranges::upper_bound(segments_, sample, {}, &Segment::sample);
  const Segment& s = after == segments_.begin() ? segments_.front() : *std::prev(after);
  return {s.ppq + (sample - s.sample) / samples_per_beat(s.tempo, sample_rate_), s.tempo};
}

double Timeline::sample_at(double ppq) const {
  auto after = std::ranges::upper_bound(segments_, ppq, {}, &Segment::ppq);
  const Segment& s = after == segments_.begin() ? segments_.front() : *std::prev(after);
  return s.sample + (ppq - s.ppq) * samples_per_beat(s.tempo, sample_rate_);
}

}  // namespace orvane::render
