#include "render/audio_stream.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/fail.hpp"
#include "render/files.hpp"

namespace orvane::render {

namespace {

// Frames moved per libsndfile call.
constexpr std::size_t CHUNK_FRAMES = 4096;

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

int sndfile_subtype(SampleFormat format) {
  constexpr std::array SUBTYPES{SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32,
                                SF_FORMAT_FLOAT};
  return SUBTYPES[static_cast<int>(format)];
}

int sndfile_format(FileType type, SampleFormat format) {
  constexpr std::array TYPES{SF_FORMAT_WAV, SF_FORMAT_AIFF, SF_FORMAT_FLAC};
  return TYPES[static_cast<int>(type)] | sndfile_subtype(format);
}

std::string errno_text() { return std::strerror(errno); }

// Copies a stream to an unnamed file in the temporary folder, positioned at its start.
std::expected<Descriptor, std::string> spool(int from) {
  const char* folder = std::getenv("TMPDIR");
  Descriptor to(open(folder && *folder ? folder : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (to.get() < 0) return fail("copy the stream to a temporary file: " + errno_text());
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("copy the stream to a temporary file: " + errno_text());
      done += w;
    }
  }
  if (lseek(to.get(), 0, SEEK_SET) != 0) return fail(errno_text());
  return to;
}

// libsndfile reads a file whose data chunk runs past the end as far as it goes, and logs the
// declared and the real size ("data : 768000 (should be 3000)"); the log is the only place
// that says so.
std::optional<std::string> header_mismatch(SNDFILE* file) {
  std::array<char, 8192> log{};
  sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size() - 1));
  const std::string_view text(log.data());
  for (std::string_view chunk : {"data : ", "SSND : "}) {
    const std::size_t at = text.find(chunk);
    if (at == std::string_view::npos) continue;
    const std::string_view line = text.substr(at, text.find('\n', at) - at);
    const std::size_t should = line.find("(should be ");
    if (should == std::string_view::npos) continue;
    const std::string declared(line.substr(chunk.size(), should - chunk.size() - 1));
    const std::string real(line.substr(should + 11, line.find(')', should) - should - 11));
    return "its " + std::string(chunk.substr(0, 4)) + " chunk declares " + declared +
           " bytes but the file holds " + real + " (cut short, or a wrong header)";
  }
  return std::nullopt;
}

}  // namespace

bool is_standard_stream(const std::filesystem::path& path) { return path == "-"; }

bool is_stream_or_device(const std::filesystem::path& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

struct AudioReader::State {
  std::string name;
  SndfileHandle file;
  AudioInfo info;
  std::uint64_t at = 0;
  Truncated truncated = Truncated::refuse;
  std::optional<std::string> warning;
  std::vector<float> interleaved;
};

AudioReader::AudioReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioReader::AudioReader(AudioReader&&) noexcept = default;
AudioReader& AudioReader::operator=(AudioReader&&) noexcept = default;
AudioReader::~AudioReader() = default;

const AudioInfo& AudioReader::info() const { return state_->info; }
const std::string& AudioReader::name() const { return state_->name; }
const std::optional<std::string>& AudioReader::warning() const { return state_->warning; }

std::expected<AudioReader, std::string> AudioReader::open(const std::filesystem::path& path,
                                                          Truncated truncated) {
  auto state = std::make_unique<State>();
  state->name = is_standard_stream(path) ? "standard input" : path.string();
  state->truncated = truncated;
  const std::string prefix = "Read " + state->name + ": ";
  Descriptor fd(is_standard_stream(path) ? dup(STDIN_FILENO)
                                         : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(prefix + errno_text());
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return fail(prefix + errno_text());
  if (S_ISDIR(status.st_mode)) return fail(prefix + "it is a folder");
  if (!S_ISREG(status.st_mode)) {
    auto copy = spool(fd.get());
    if (!copy) return fail(prefix + copy.error());
    fd = std::move(*copy);
  }
  SF_INFO info{};
  state->file.reset(sf_open_fd(fd.get(), SFM_READ, &info, SF_TRUE));
  if (!state->file) return fail(prefix + sf_strerror(nullptr));
  fd.release();  // libsndfile closes it
  const auto type = type_of(info.format);
  if (!type) return fail(prefix + "not a WAV, AIFF or FLAC file");
  if (info.channels < 1 || static_cast<std::uint32_t>(info.channels) > MAX_FILE_CHANNELS ||
      info.samplerate < 1 || info.frames < 0) {
    return fail(prefix + "the file declares " + std::to_string(info.channels) + " channels at " +
                std::to_string(info.samplerate) + " Hz (1 to " + std::to_string(MAX_FILE_CHANNELS) +
                " channels can be read)");
  }
  if (auto mismatch = header_mismatch(state->file.get())) {
    if (truncated == Truncated::refuse) {
      return fail(prefix + *mismatch + "; --allow-truncated renders what it holds");
    }
    state->warning = state->name + ": " + *mismatch + "; rendered what it holds";
  }
  state->info = {static_cast<std::uint32_t>(info.samplerate),
                 static_cast<std::uint32_t>(info.channels), static_cast<std::uint64_t>(info.frames),
                 *type, sample_format_of(info.format)};
  state->interleaved.resize(CHUNK_FRAMES * state->info.channels);
  return AudioReader(std::move(state));
}

std::expected<std::size_t, std::string> AudioReader::read(std::span<float* const> planes,
                                                          std::size_t frames) {
  State& s = *state_;
  const std::size_t channels = s.info.channels;
  std::size_t done = 0;
  while (done < frames && s.at < s.info.frames) {
    const auto want = static_cast<sf_count_t>(
        std::min<std::uint64_t>({CHUNK_FRAMES, frames - done, s.info.frames - s.at}));
    const sf_count_t got = sf_readf_float(s.file.get(), s.interleaved.data(), want);
    if (got <= 0) break;
    for (std::size_t k = 0; k < channels; ++k) {
      float* plane = planes[k] + done;
      for (sf_count_t i = 0; i < got; ++i) plane[i] = s.interleaved[i * channels + k];
    }
    done += static_cast<std::size_t>(got);
    s.at += static_cast<std::uint64_t>(got);
  }
  if (done == frames || s.at == s.info.frames) return done;
  if (sf_error(s.file.get()) != SF_ERR_NO_ERROR) {
    return fail("Read " + s.name + ": " + sf_strerror(s.file.get()));
  }
  // The data ended before the header's frame count (a FLAC file cut short, say).
  const std::string what = "the file ends after " + std::to_string(s.at) + " of the " +
                           std::to_string(s.info.frames) + " frames its header declares";
  if (s.truncated == Truncated::refuse) {
    return fail("Read " + s.name + ": " + what + "; --allow-truncated renders what it holds");
  }
  if (!s.warning) s.warning = s.name + ": " + what + "; the rest was rendered as silence";
  s.info.frames = s.at;
  return done;
}

// Writing.

namespace {

void put_le(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The canonical WAV header for a stream whose length is known ahead; libsndfile then writes
// the raw samples after it.
std::expected<std::vector<unsigned char>, std::string> wav_stream_header(const AudioInfo& info) {
  static constexpr int BYTES[] = {2, 3, 4, 4};
  const int bytes = BYTES[static_cast<int>(info.format)];
  const std::uint64_t data = info.frames * info.channels * static_cast<std::uint64_t>(bytes);
  if (data > 0xFFFFFFFFu - 36) {
    return fail("the WAV data is over 4 GiB, more than a WAV stream can announce: write a file");
  }
  std::vector<unsigned char> out;
  const auto tag = [&](const char* text) { out.insert(out.end(), text, text + 4); };
  tag("RIFF");
  put_le(out, 36 + data, 4);
  tag("WAVE");
  tag("fmt ");
  put_le(out, 16, 4);
  put_le(out, info.format == SampleFormat::float32 ? 3 : 1, 2);
  put_le(out, info.channels, 2);
  put_le(out, info.sample_rate, 4);
  put_le(out, std::uint64_t{info.sample_rate} * info.channels * bytes, 4);
  put_le(out, info.channels * bytes, 2);
  put_le(out, bytes * 8, 2);
  tag("data");
  put_le(out, data, 4);
  return out;
}

std::expected<void, std::string> write_all(int fd, const unsigned char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Triangular dither of one 16-bit step: the difference of two uniform values, from a small
// generator with a fixed seed.
class Dither {
 public:
  float next() {
    const float a = uniform();
    return (a - uniform()) * (1.0f / 32768.0f);
  }

 private:
  float uniform() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<float>(state_ >> 40) * (1.0f / 16777216.0f);
  }
  std::uint64_t state_ = 0x9E3779B97F4A7C15u;
};

}  // namespace

struct AudioWriter::State {
  SndfileHandle file;
  int fd = -1;
  AudioInfo info;
  WriteSettings settings;
  std::vector<float> interleaved;
  std::uint64_t clipped = 0;
  Dither dither;
};

AudioWriter::AudioWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioWriter::AudioWriter(AudioWriter&&) noexcept = default;
AudioWriter& AudioWriter::operator=(AudioWriter&&) noexcept = default;
AudioWriter::~AudioWriter() = default;

std::uint64_t AudioWriter::clipped_samples() const { return state_->clipped; }

std::expected<AudioWriter, std::string> AudioWriter::open(int fd, const AudioInfo& info,
                                                          WriteSettings settings) {
  if (info.channels == 0 || info.channels > MAX_FILE_CHANNELS) {
    return fail("cannot write " + std::to_string(info.channels) + " channels: 1 to " +
                std::to_string(MAX_FILE_CHANNELS) + " can be written");
  }
  if (info.sample_rate == 0 || info.sample_rate > 0x7FFFFFFF) return fail("no usable sample rate");
  if (auto fits = output_sample_format(info.type, info.format, std::nullopt); !fits) {
    return std::unexpected(fits.error());
  }
  auto state = std::make_unique<State>();
  state->info = info;
  state->settings = settings;
  state->settings.dither = settings.dither && info.format == SampleFormat::int16;
  SF_INFO sf{};
  sf.samplerate = static_cast<int>(info.sample_rate);
  sf.channels = static_cast<int>(info.channels);
  sf.format = sndfile_format(info.type, info.format);
  const bool seekable = lseek(fd, 0, SEEK_CUR) >= 0;
  if (!seekable && info.type == FileType::aiff) {
    return fail("AIFF cannot be written to a stream (its header needs rewriting): use WAV or FLAC");
  }
  if (!seekable && info.type == FileType::wav) {
    auto header = wav_stream_header(info);
    if (!header) return std::unexpected(header.error());
    if (auto sent = write_all(fd, header->data(), header->size()); !sent) return fail(sent.error());
    sf.format = SF_FORMAT_RAW | SF_ENDIAN_LITTLE | sndfile_subtype(info.format);
  }
  state->file.reset(sf_open_fd(fd, SFM_WRITE, &sf, SF_FALSE));
  state->fd = fd;
  if (!state->file) {
    if (info.type == FileType::flac && info.channels > 8) {
      return fail("FLAC holds 1 to 8 channels, not " + std::to_string(info.channels));
    }
    return fail(sf_strerror(nullptr));
  }
  // Without it a float WAV carries a PEAK chunk with the time of writing: the same render
  // would never give the same bytes twice.
  sf_command(state->file.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  if (info.format != SampleFormat::float32) {
    sf_command(state->file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  }
  state->interleaved.resize(CHUNK_FRAMES * info.channels);
  return AudioWriter(std::move(state));
}

std::expected<void, std::string> AudioWriter::write(std::span<const float* const> planes,
                                                    std::size_t frames) {
  State& s = *state_;
  const std::size_t count = s.info.channels;
  const bool integer = s.info.format != SampleFormat::float32;
  for (std::size_t at = 0; at < frames; at += CHUNK_FRAMES) {
    const std::size_t n = std::min(CHUNK_FRAMES, frames - at);
    for (std::size_t k = 0; k < count; ++k) {
      const float* plane = planes[k] + at;
      for (std::size_t i = 0; i < n; ++i) s.interleaved[i * count + k] = plane[i];
    }
    if (s.settings.dither) {
      for (std::size_t i = 0; i < n * count; ++i) s.interleaved[i] += s.dither.next();
    }
    if (integer) {
      for (std::size_t i = 0; i < n * count; ++i) {
        const float x = s.interleaved[i];
        s.clipped += static_cast<std::uint64_t>(x > 1.0f || x < -1.0f);
      }
    }
    if (sf_writef_float(s.file.get(), s.interleaved.data(), static_cast<sf_count_t>(n)) !=
        static_cast<sf_count_t>(n)) {
      return fail(sf_strerror(s.file.get()));
    }
  }
  start_writeback(s.fd);
  return {};
}

std::expected<void, std::string> AudioWriter::finish() {
  // Closing writes the header's final sizes, and can fail doing so.
  if (const int error = sf_close(state_->file.release()); error != SF_ERR_NO_ERROR) {
    return fail(sf_error_number(error));
  }
  return {};
}

}  // namespace orvane::render
