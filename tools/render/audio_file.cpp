#include "render/audio_file.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "core/fail.hpp"
#include "render/files.hpp"

namespace orvane::render {

namespace {

// Frames moved per libsndfile call.
constexpr std::size_t CHUNK_FRAMES = 4096;
// Far above any real file; bounds the interleaving buffer.
constexpr int MAX_CHANNELS = 256;

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::optional<FileType> type_of(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
      return FileType::wav;
    case SF_FORMAT_AIFF:
      return FileType::aiff;
    case SF_FORMAT_FLAC:
      return FileType::flac;
    default:
      return std::nullopt;
  }
}

SampleFormat sample_format_of(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_24:
      return SampleFormat::int24;
    case SF_FORMAT_PCM_32:
      return SampleFormat::int32;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return SampleFormat::float32;
    default:
      return SampleFormat::int16;
  }
}

int sndfile_format(FileType type, SampleFormat format) {
  constexpr std::array TYPES{SF_FORMAT_WAV, SF_FORMAT_AIFF, SF_FORMAT_FLAC};
  constexpr std::array SUBTYPES{SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32,
                                SF_FORMAT_FLOAT};
  return TYPES[static_cast<int>(type)] | SUBTYPES[static_cast<int>(format)];
}

std::expected<void, std::string> read_frames(SNDFILE* file, AudioFile& audio) {
  const std::size_t channels = audio.channels.size();
  std::vector<float> interleaved(CHUNK_FRAMES * channels);
  std::uint64_t at = 0;
  while (at < audio.frames()) {
    const auto want =
        static_cast<sf_count_t>(std::min<std::uint64_t>(CHUNK_FRAMES, audio.frames() - at));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), want);
    if (got <= 0) break;
    for (std::size_t k = 0; k < channels; ++k) {
      float* plane = audio.channels[k].data() + at;
      for (sf_count_t i = 0; i < got; ++i) plane[i] = interleaved[i * channels + k];
    }
    at += static_cast<std::uint64_t>(got);
  }
  if (sf_error(file) != SF_ERR_NO_ERROR) return fail(sf_strerror(file));
  // A file whose header promises more frames than it holds keeps what it has.
  for (auto& plane : audio.channels) plane.resize(at);
  return {};
}

}  // namespace

std::expected<AudioFile, std::string> read_audio_file(const std::filesystem::path& path,
                                                      std::uint64_t max_samples) {
  const std::string prefix = "Read " + path.string() + ": ";
  SF_INFO info{};
  SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return fail(prefix + sf_strerror(nullptr));
  const auto type = type_of(info.format);
  if (!type) return fail(prefix + "not a WAV, AIFF or FLAC file");
  if (info.channels < 1 || info.channels > MAX_CHANNELS || info.samplerate < 1 || info.frames < 0) {
    return fail(prefix + "the file declares " + std::to_string(info.channels) + " channels at " +
                std::to_string(info.samplerate) + " Hz");
  }
  const auto frames = static_cast<std::uint64_t>(info.frames);
  if (frames > max_samples / static_cast<std::uint64_t>(info.channels)) {
    return fail(prefix + std::to_string(frames) + " frames × " + std::to_string(info.channels) +
                " channels is more than the " + std::to_string(max_samples) +
                " samples held in memory");
  }
  AudioFile audio{static_cast<std::uint32_t>(info.samplerate),
                  Planes(static_cast<std::size_t>(info.channels), std::vector<float>(frames)),
                  *type, sample_format_of(info.format)};
  if (auto read = read_frames(file.get(), audio); !read) return fail(prefix + read.error());
  return audio;
}

std::expected<FileType, std::string> file_type_from_extension(const std::filesystem::path& path) {
  const std::string extension = lower(path.extension().string());
  if (extension == ".wav") return FileType::wav;
  if (extension == ".aif" || extension == ".aiff" || extension == ".aifc") return FileType::aiff;
  if (extension == ".flac") return FileType::flac;
  return fail("The file name " + path.filename().string() +
              " ends in none of .wav, .aif, .aiff, .aifc, .flac: name the format");
}

std::expected<FileType, std::string> parse_file_type(std::string_view text) {
  const std::string name = lower(text);
  if (name == "wav") return FileType::wav;
  if (name == "aiff") return FileType::aiff;
  if (name == "flac") return FileType::flac;
  return fail("File format \"" + std::string(text) + "\" is none of wav, aiff, flac");
}

std::expected<SampleFormat, std::string> parse_sample_format(std::string_view text) {
  if (text == "16") return SampleFormat::int16;
  if (text == "24") return SampleFormat::int24;
  if (text == "32") return SampleFormat::int32;
  if (text == "float") return SampleFormat::float32;
  return fail("Sample format \"" + std::string(text) + "\" is none of 16, 24, 32, float");
}

std::expected<SampleFormat, std::string> output_sample_format(FileType type,
                                                              std::optional<SampleFormat> asked,
                                                              std::optional<SampleFormat> input) {
  const auto fits_flac = [](SampleFormat f) {
    return f == SampleFormat::int16 || f == SampleFormat::int24;
  };
  if (asked) {
    if (type == FileType::flac && !fits_flac(*asked)) {
      return fail("FLAC holds 16- or 24-bit integer samples only");
    }
    return *asked;
  }
  const SampleFormat chosen = input.value_or(SampleFormat::float32);
  if (type == FileType::flac && !fits_flac(chosen)) return SampleFormat::int24;
  return chosen;
}

namespace {

std::expected<void, std::string> write_frames(SNDFILE* file, const Planes& channels) {
  const std::size_t count = channels.size();
  const std::uint64_t frames = channels[0].size();
  std::vector<float> interleaved(CHUNK_FRAMES * count);
  for (std::uint64_t at = 0; at < frames; at += CHUNK_FRAMES) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_FRAMES, frames - at));
    for (std::size_t k = 0; k < count; ++k) {
      const float* plane = channels[k].data() + at;
      for (std::size_t i = 0; i < n; ++i) interleaved[i * count + k] = plane[i];
    }
    if (sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(n)) !=
        static_cast<sf_count_t>(n)) {
      return fail(sf_strerror(file));
    }
  }
  return {};
}

std::expected<void, std::string> write_to(int fd, const Planes& channels, std::uint32_t sample_rate,
                                          FileType type, SampleFormat format) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = static_cast<int>(channels.size());
  info.format = sndfile_format(type, format);
  SndfileHandle file(sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE));
  if (!file) return fail(sf_strerror(nullptr));
  sf_command(file.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  if (format != SampleFormat::float32) sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  if (auto written = write_frames(file.get(), channels); !written) return written;
  // Closing writes the header's final sizes, and can fail doing so.
  if (const int error = sf_close(file.release()); error != SF_ERR_NO_ERROR) {
    return fail(sf_error_number(error));
  }
  return {};
}

std::expected<void, std::string> check_planes(const Planes& channels, std::uint32_t sample_rate) {
  if (channels.empty() || channels.size() > MAX_CHANNELS) {
    return fail("cannot write " + std::to_string(channels.size()) + " channels");
  }
  const bool even = std::ranges::all_of(channels, [&](const std::vector<float>& plane) {
    return plane.size() == channels[0].size();
  });
  if (!even) return fail("the channels differ in length");
  if (sample_rate == 0 || sample_rate > 0x7FFFFFFF) return fail("no usable sample rate");
  return {};
}

}  // namespace

std::expected<void, std::string> write_audio_file(const std::filesystem::path& path,
                                                  const Planes& channels, std::uint32_t sample_rate,
                                                  FileType type, SampleFormat format) {
  const std::string prefix = "Write " + path.string() + ": ";
  auto written = check_planes(channels, sample_rate);
  if (!written) return fail(prefix + written.error());
  if (auto fits = output_sample_format(type, format, std::nullopt); !fits) {
    return fail(prefix + fits.error());
  }
  auto temporary = TemporaryFile::create_beside(path);
  if (!temporary) return fail(prefix + temporary.error());
  written = write_to(temporary->fd(), channels, sample_rate, type, format);
  if (written) written = temporary->replace(path);
  if (!written) return fail(prefix + written.error());
  return {};
}

}  // namespace orvane::render
