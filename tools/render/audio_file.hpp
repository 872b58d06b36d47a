// WAV, AIFF and FLAC files read into planar 32-bit float and written back in a chosen sample
// format, through a temporary file that replaces the target only once it is complete.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "render/audio.hpp"

namespace orvane::render {

enum class FileType : std::uint8_t { wav, aiff, flac };

// Far above any real file; bounds the interleaving buffers.
inline constexpr std::uint32_t MAX_FILE_CHANNELS = 256;
enum class SampleFormat : std::uint8_t { int16, int24, int32, float32 };

struct AudioFile {
  std::uint32_t sample_rate = 0;
  Planes channels;
  FileType type = FileType::wav;
  // The nearest of the four formats to what the file holds: 8-bit and companded integers read
  // as 16-bit, 64-bit float as 32-bit float.
  SampleFormat format = SampleFormat::float32;
  std::uint64_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// Integers are scaled to -1..1 (full scale negative is exactly -1). A file that holds less data
// than its header declares is refused.
std::expected<AudioFile, std::string> read_audio_file(
    const std::filesystem::path& path, std::uint64_t max_samples = MAX_AUDIO_SAMPLES);

// ".wav", ".aif", ".aiff", ".aifc", ".flac", in any letter case.
std::expected<FileType, std::string> file_type_from_extension(const std::filesystem::path& path);
// "wav", "aiff" or "flac".
std::expected<FileType, std::string> parse_file_type(std::string_view text);
// "16", "24", "32" (integers) or "float".
std::expected<SampleFormat, std::string> parse_sample_format(std::string_view text);

// The sample format to write: the one asked for, else the input's, else 32-bit float. FLAC holds
// only 16- and 24-bit integers: asking it for more is refused, and a wider input format
// becomes 24-bit.
std::expected<SampleFormat, std::string> output_sample_format(FileType type,
                                                              std::optional<SampleFormat> asked,
                                                              std::optional<SampleFormat> input);

// Integer formats clip at full scale. The file is written beside `path` under a hidden temporary
// name and renamed over it when complete; on any failure the temporary is removed and an
// existing file at `path` is left as it was.
std::expected<void, std::string> write_audio_file(const std::filesystem::path& path,
                                                  const Planes& channels, std::uint32_t sample_rate,
                                                  FileType type, SampleFormat format);

}  // namespace orvane::render
