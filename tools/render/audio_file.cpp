#include "render/audio_file.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "core/fail.hpp"
#include "render/audio_stream.hpp"
#include "render/files.hpp"

namespace orvane::render {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::vector<float*> pointers(Planes& planes) {
  std::vector<float*> out;
  for (auto& plane : planes) out.push_back(plane.data());
  return out;
}

}  // namespace

std::expected<AudioFile, std::string> read_audio_file(const std::filesystem::path& path,
                                                      std::uint64_t max_samples) {
  auto reader = AudioReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  const AudioInfo& info = reader->info();
  if (info.frames > max_samples / info.channels) {
    return fail("Read " + reader->name() + ": " + std::to_string(info.frames) + " frames × " +
                std::to_string(info.channels) + " channels is more than the " +
                std::to_string(max_samples) + " samples held in memory");
  }
  AudioFile audio{info.sample_rate, Planes(info.channels, std::vector<float>(info.frames)),
                  info.type, info.format};
  auto planes = pointers(audio.channels);
  auto read = reader->read(planes, info.frames);
  if (!read) return std::unexpected(read.error());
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

std::expected<void, std::string> check_planes(const Planes& channels) {
  if (channels.empty() || channels.size() > MAX_FILE_CHANNELS) {
    return fail("cannot write " + std::to_string(channels.size()) + " channels");
  }
  const bool even = std::ranges::all_of(channels, [&](const std::vector<float>& plane) {
    return plane.size() == channels[0].size();
  });
  if (!even) return fail("the channels differ in length");
  return {};
}

std::expected<void, std::string> write_to(int fd, const Planes& channels, const AudioInfo& info) {
  auto writer = AudioWriter::open(fd, info);
  if (!writer) return std::unexpected(writer.error());
  std::vector<const float*> planes;
  for (const auto& plane : channels) planes.push_back(plane.data());
  if (auto written = writer->write(planes, info.frames); !written) return written;
  return writer->finish();
}

}  // namespace

std::expected<void, std::string> write_audio_file(const std::filesystem::path& path,
                                                  const Planes& channels, std::uint32_t sample_rate,
                                                  FileType type, SampleFormat format) {
  auto target = OutputTarget::prepare(path);
  if (!target) return std::unexpected(target.error());
  const std::string prefix = "Write " + target->name() + ": ";
  auto written = check_planes(channels);
  if (!written) return fail(prefix + written.error());
  const AudioInfo info{sample_rate, static_cast<std::uint32_t>(channels.size()),
                       channels[0].size(), type, format};
  written = write_to(target->fd(), channels, info);
  if (written) written = target->commit();
  if (!written) return fail(prefix + written.error());
  return {};
}

}  // namespace orvane::render
