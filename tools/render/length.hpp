// How long a render is, in the plug-in's frames.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::render {

inline constexpr double DEFAULT_INSTRUMENT_TAIL_SECONDS = 2.0;

// A duration as the user wrote it: "2.5" or "2.5s" are seconds, "96000samples" is samples.
struct Duration {
  double seconds = 0;
  std::optional<std::uint64_t> samples;
  std::uint64_t frames(std::uint32_t sample_rate) const;
};
std::expected<Duration, std::string> parse_duration(std::string_view text);

struct LengthRequest {
  std::uint32_t sample_rate = 0;
  std::optional<std::uint64_t> input_frames;  // the input file, at the plug-in's rate
  std::optional<std::uint64_t> midi_end;      // the end of the MIDI, in samples
  std::optional<Duration> length;             // asked for explicitly
  std::optional<Duration> tail;
  std::uint64_t latency_frames = 0;
};

struct RenderLength {
  std::uint64_t output_frames = 0;   // what is written
  std::uint64_t process_frames = 0;  // what the plug-in runs: output plus latency
  std::uint64_t trim_frames = 0;     // dropped from the start of the plug-in's output
};

// An explicit length is the whole output (a tail with it is refused); else the input file's
// length plus the tail (default 0); else the MIDI's end plus the tail (default 2 s). The plug-in
// then runs its latency longer, and that much is trimmed from the start.
std::expected<RenderLength, std::string> render_length(const LengthRequest& request);

}  // namespace orvane::render
