// Audio files read and written a chunk at a time, so that a render holds only a few blocks of
// a file however long it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "render/audio_file.hpp"

namespace orvane::render {

struct AudioInfo {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint64_t frames = 0;
  FileType type = FileType::wav;
  SampleFormat format = SampleFormat::float32;
};

// What to do with a file whose data ends before its header says it does.
enum class Truncated : std::uint8_t { refuse, warn };

// "-" names standard input for reading and standard output for writing.
bool is_standard_stream(const std::filesystem::path& path);

class AudioReader {
 public:
  // A stream (a pipe, "-", a process substitution) is first copied into an unnamed temporary
  // file, since the render's length must be known before it starts. A file whose header
  // declares more data than it holds is refused, naming what it declares and what it holds,
  // unless `truncated` is warn: then it renders what it has and warning() says so.
  static std::expected<AudioReader, std::string> open(const std::filesystem::path& path,
                                                      Truncated truncated = Truncated::refuse);

  AudioReader(AudioReader&&) noexcept;
  AudioReader& operator=(AudioReader&&) noexcept;
  ~AudioReader();

  const AudioInfo& info() const;
  // The name to put in messages: the path as given, "standard input" for "-".
  const std::string& name() const;
  // Reads the next frames into planes[k][0, n); n is below `frames` only at the end. A file that
  // ends early fails here (naming the file), unless warnings were asked for.
  std::expected<std::size_t, std::string> read(std::span<float* const> planes, std::size_t frames);
  // Set when the file was found shorter than its header says and warnings were asked for.
  const std::optional<std::string>& warning() const;

 private:
  struct State;
  explicit AudioReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Integer formats: samples beyond full scale are clipped and counted; with `dither`, 16-bit
// samples get triangular (TPDF) dither of one least significant bit, from a fixed seed so that
// the same render writes the same bytes.
struct WriteSettings {
  bool dither = false;
};

class AudioWriter {
 public:
  // Writes to `fd`, which the caller keeps open and owns. A descriptor that cannot seek (a pipe,
  // a terminal, a device) gets WAV or FLAC, whose header is then written ahead with `info.frames`,
  // which must be the exact count written.
  static std::expected<AudioWriter, std::string> open(int fd, const AudioInfo& info,
                                                      WriteSettings settings = {});

  AudioWriter(AudioWriter&&) noexcept;
  AudioWriter& operator=(AudioWriter&&) noexcept;
  ~AudioWriter();

  std::expected<void, std::string> write(std::span<const float* const> planes,
                                         std::size_t frames);
  // Completes the header; the descriptor stays open.
  std::expected<void, std::string> finish();
  // Samples beyond full scale so far (integer formats only).
  std::uint64_t clipped_samples() const;

 private:
  struct State;
  explicit AudioWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::render
