#include "render/length.hpp"

#include <charconv>
#include <cmath>

#include "core/fail.hpp"
#include "render/midi.hpp"

namespace orvane::render {

std::uint64_t Duration::frames(std::uint32_t sample_rate) const {
  if (samples) return *samples;
  return seconds_to_sample(seconds, sample_rate).value_or(0);
}

std::expected<Duration, std::string> parse_duration(std::string_view text) {
  const auto bad = [&] {
    return fail("Duration \"" + std::string(text) +
                "\" is neither seconds (\"2.5\", \"2.5s\") nor samples (\"96000samples\")");
  };
  constexpr std::string_view SAMPLES = "samples";
  if (text.ends_with(SAMPLES)) {
    const std::string_view digits = text.substr(0, text.size() - SAMPLES.size());
    std::uint64_t samples = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), samples);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      return bad();
    }
    return Duration{0, samples};
  }
  if (text.ends_with('s')) text.remove_suffix(1);
  double seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // 2^31 seconds is far past any render and keeps seconds times rate exact.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(seconds) || seconds < 0 || seconds > 2147483648.0) {
    return bad();
  }
  return Duration{seconds, std::nullopt};
}

std::expected<RenderLength, std::string> render_length(const LengthRequest& request) {
  const std::uint32_t rate = request.sample_rate;
  std::uint64_t frames = 0;
  if (request.length) {
    if (request.tail) return fail("Give either a length or a tail, not both");
    frames = request.length->frames(rate);
  } else if (request.input_frames) {
    frames = *request.input_frames + (request.tail ? request.tail->frames(rate) : 0);
  } else if (request.midi_end) {
    const Duration tail = request.tail.value_or(Duration{DEFAULT_INSTRUMENT_TAIL_SECONDS, {}});
    frames = *request.midi_end + tail.frames(rate);
  } else {
    return fail("Nothing gives the render a length: give an input file, MIDI or a length");
  }
  if (frames == 0) return fail("The render would be empty");
  return RenderLength{frames, frames + request.latency_frames, request.latency_frames};
}

}  // namespace orvane::render
