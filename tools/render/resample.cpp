#include "render/resample.hpp"

#include <soxr.h>

#include <vector>

#include "core/fail.hpp"

namespace orvane::render {

std::uint64_t resampled_frames(std::uint64_t frames, std::uint32_t from, std::uint32_t to) {
  const auto scaled = static_cast<unsigned __int128>(frames) * to * 2 + from;
  return static_cast<std::uint64_t>(scaled / (2 * static_cast<unsigned __int128>(from)));
}

struct StreamResampler::State {
  soxr_t soxr = nullptr;
  double ratio = 1;
  std::vector<const float*> in;
  std::vector<float*> out;
  ~State() {
    if (soxr) soxr_delete(soxr);
  }
};

StreamResampler::StreamResampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;
StreamResampler::~StreamResampler() = default;

std::expected<StreamResampler, std::string> StreamResampler::create(std::uint32_t channels,
                                                                    std::uint32_t from,
                                                                    std::uint32_t to) {
  if (from == 0 || to == 0) return fail("Resample: a sample rate of 0");
  if (channels == 0) return fail("Resample: no channels");
  auto state = std::make_unique<State>();
  state->ratio = static_cast<double>(to) / from;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_error_t error = nullptr;
  state->soxr = soxr_create(from, to, channels, &error, &io, &quality, nullptr);
  if (error) return fail(std::string("Resample: ") + error);
  state->in.resize(channels);
  state->out.resize(channels);
  return StreamResampler(std::move(state));
}

namespace {

// Runs the converter over `frames` input frames (none: flushing) until it has taken them all
// and, when flushing, until it gives nothing more.
std::expected<void, std::string> run(soxr_t soxr, double ratio, std::vector<const float*>& in,
                                     std::vector<float*>& out_planes, std::size_t frames,
                                     Planes& out) {
  const bool flushing = frames == 0;
  std::size_t taken = 0;
  for (;;) {
    const std::size_t room = static_cast<std::size_t>((frames - taken) * ratio) + 1024;
    const std::size_t at = out[0].size();
    for (std::size_t k = 0; k < out.size(); ++k) {
      out[k].resize(at + room);
      out_planes[k] = out[k].data() + at;
    }
    std::size_t used = 0;
    std::size_t made = 0;
    const soxr_error_t error =
        soxr_process(soxr, flushing ? nullptr : in.data(), frames - taken, &used,
                     out_planes.data(), room, &made);
    for (auto& plane : out) plane.resize(at + made);
    if (error) return fail(std::string("Resample: ") + error);
    taken += used;
    for (auto& plane : in) plane += used;
    if (flushing ? made == 0 : taken == frames && made < room) return {};
  }
}

}  // namespace

std::expected<void, std::string> StreamResampler::process(std::span<const float* const> planes,
                                                          std::size_t frames, Planes& out) {
  if (frames == 0) return {};
  State& s = *state_;
  out.resize(s.in.size());
  for (std::size_t k = 0; k < s.in.size(); ++k) s.in[k] = planes[k];
  return run(s.soxr, s.ratio, s.in, s.out, frames, out);
}

std::expected<void, std::string> StreamResampler::flush(Planes& out) {
  State& s = *state_;
  out.resize(s.in.size());
  return run(s.soxr, s.ratio, s.in, s.out, 0, out);
}

std::expected<Planes, std::string> resample(const Planes& channels, std::uint32_t from,
                                            std::uint32_t to) {
  if (from == 0 || to == 0) return fail("Resample: a sample rate of 0");
  if (from == to || channels.empty()) return channels;
  const std::uint64_t in_frames = channels[0].size();
  const std::uint64_t out_frames = resampled_frames(in_frames, from, to);
  if (out_frames > MAX_AUDIO_SAMPLES / channels.size()) {
    return fail("Resample: " + std::to_string(out_frames) + " frames × " +
                std::to_string(channels.size()) + " channels is more than the " +
                std::to_string(MAX_AUDIO_SAMPLES) + " samples held in memory");
  }
  auto resampler = StreamResampler::create(static_cast<std::uint32_t>(channels.size()), from, to);
  if (!resampler) return std::unexpected(resampler.error());
  std::vector<const float*> planes;
  for (const auto& plane : channels) planes.push_back(plane.data());
  Planes out(channels.size());
  for (auto& plane : out) plane.reserve(out_frames + 1024);
  auto done = resampler->process(planes, in_frames, out);
  if (done) done = resampler->flush(out);
  if (!done) return std::unexpected(done.error());
  for (auto& plane : out) plane.resize(out_frames, 0.0f);
  return out;
}

}  // namespace orvane::render
