#include "render/audio_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "render/files.hpp"
#include "temp_dir.hpp"

namespace orvane::render {
namespace {

using test::TempDir;

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Two channels of values the format holds exactly, full scale at both ends included.
Planes exact_signal(SampleFormat format, std::size_t frames) {
  const double steps = format == SampleFormat::int16   ? 32768.0
                       : format == SampleFormat::int24 ? 8388608.0
                                                       : 0.0;
  Planes planes(2, std::vector<float>(frames));
  for (std::size_t i = 0; i < frames; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(frames - 1) * 2.0 - 1.0;
    planes[0][i] = steps > 0 ? static_cast<float>(std::floor(x * steps) / steps)
                             : static_cast<float>(x * 3.7);  // float keeps values past 1
  }
  if (steps > 0) planes[0].back() = static_cast<float>((steps - 1) / steps);
  planes[1].assign(planes[0].rbegin(), planes[0].rend());
  return planes;
}

struct RoundTrip {
  const char* name;
  FileType type;
  SampleFormat format;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class AudioRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(AudioRoundTripTest, KeepsSamplesAndFormat) {
  const RoundTrip& c = GetParam();
  TempDir dir;
  const Planes signal = exact_signal(c.format, 5000);
  ASSERT_TRUE(write_audio_file(dir / c.name, signal, 44100, c.type, c.format));
  auto first = read_audio_file(dir / c.name);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->sample_rate, 44100u);
  EXPECT_EQ(first->type, c.type);
  EXPECT_EQ(first->format, c.format);
  EXPECT_EQ(first->channels, signal);

  // Written again with the format it came in: the same samples in the same format.
  auto format = output_sample_format(c.type, std::nullopt, first->format);
  ASSERT_TRUE(format);
  ASSERT_TRUE(write_audio_file(dir / "again", first->channels, 44100, c.type, *format));
  auto second = read_audio_file(dir / "again");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->format, c.format);
  EXPECT_EQ(second->channels, signal);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioRoundTripTest,
    ::testing::Values(RoundTrip{"a16.wav", FileType::wav, SampleFormat::int16},
                      RoundTrip{"a24.wav", FileType::wav, SampleFormat::int24},
                      RoundTrip{"afloat.wav", FileType::wav, SampleFormat::float32},
                      RoundTrip{"a16.aiff", FileType::aiff, SampleFormat::int16},
                      RoundTrip{"a24.aiff", FileType::aiff, SampleFormat::int24},
                      RoundTrip{"afloat.aiff", FileType::aiff, SampleFormat::float32},
                      RoundTrip{"a16.flac", FileType::flac, SampleFormat::int16},
                      RoundTrip{"a24.flac", FileType::flac, SampleFormat::int24}));

TEST(AudioFileTest, IntegerFormatsClipAtFullScale) {
  TempDir dir;
  ASSERT_TRUE(write_audio_file(dir / "c.wav", {{1.5f, -1.5f, 0.25f}}, 48000, FileType::wav,
                               SampleFormat::int16));
  auto read = read_audio_file(dir / "c.wav");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->channels, (Planes{{32767.0f / 32768, -1.0f, 0.25f}}));
}

TEST(AudioFileTest, ChoosesTheOutputFormat) {
  using F = SampleFormat;
  const struct {
    FileType type;
    std::optional<F> asked, input;
    std::optional<F> chosen;  // none: refused
  } cases[] = {
      {FileType::wav, std::nullopt, F::int24, F::int24},
      {FileType::wav, F::int16, F::float32, F::int16},
      {FileType::aiff, std::nullopt, std::nullopt, F::float32},
      {FileType::flac, std::nullopt, F::float32, F::int24},
      {FileType::flac, std::nullopt, F::int32, F::int24},
      {FileType::flac, std::nullopt, F::int16, F::int16},
      {FileType::flac, std::nullopt, std::nullopt, F::int24},
      {FileType::flac, F::float32, F::int16, std::nullopt},
      {FileType::flac, F::int32, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = output_sample_format(c.type, c.asked, c.input);
    EXPECT_EQ(chosen ? std::optional(*chosen) : std::nullopt, c.chosen);
  }
  EXPECT_EQ(output_sample_format(FileType::flac, F::float32, {}).error(),
            "FLAC holds 16- or 24-bit integer samples only");
}

TEST(AudioFileTest, NamesOfTypesAndFormats) {
  EXPECT_EQ(file_type_from_extension("x/y.WAV"), FileType::wav);
  EXPECT_EQ(file_type_from_extension("y.aif"), FileType::aiff);
  EXPECT_EQ(file_type_from_extension("y.AIFC"), FileType::aiff);
  EXPECT_EQ(file_type_from_extension("y.flac"), FileType::flac);
  EXPECT_EQ(file_type_from_extension("dir.wav/y.mp3").error(),
            "The file name y.mp3 ends in none of .wav, .aif, .aiff, .aifc, .flac: name the format");
  EXPECT_EQ(parse_file_type("AIFF"), FileType::aiff);
  EXPECT_FALSE(parse_file_type("ogg"));
  EXPECT_EQ(parse_sample_format("float"), SampleFormat::float32);
  EXPECT_EQ(parse_sample_format("32"), SampleFormat::int32);
  EXPECT_EQ(parse_sample_format("8").error(), "Sample format \"8\" is none of 16, 24, 32, float");
}

TEST(AudioFileTest, ReadRefusesWhatIsNotAudioAndWhatIsTooLong) {
  TempDir dir;
  put(dir / "text.wav", "not audio at all");
  auto text = read_audio_file(dir / "text.wav");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("Read " + (dir / "text.wav").string() + ": "))
      << text.error();
  EXPECT_FALSE(read_audio_file(dir / "missing.wav"));

  ASSERT_TRUE(write_audio_file(dir / "long.wav", Planes(2, std::vector<float>(100)), 8000,
                               FileType::wav, SampleFormat::int16));
  auto cut = read_audio_file(dir / "long.wav", 199);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().ends_with(
      ": 100 frames × 2 channels is more than the 199 samples held in memory"))
      << cut.error();
  EXPECT_TRUE(read_audio_file(dir / "long.wav", 200));
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { put(target_, OLD); }

  // The old file is still there, unchanged, and nothing else is left in the directory.
  void expect_untouched() {
    EXPECT_EQ(contents(target_), OLD);
    EXPECT_EQ(dir_.names(), std::vector<std::string>{"out.wav"});
  }

  static constexpr const char* OLD = "the previous render";
  TempDir dir_;
  std::filesystem::path target_ = dir_ / "out.wav";
};

TEST_F(AtomicWriteTest, ReplacesTheOldFileWhenComplete) {
  ASSERT_TRUE(write_audio_file(target_, {{0.5f}}, 48000, FileType::wav, SampleFormat::int16));
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"out.wav"});
  auto read = read_audio_file(target_);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->channels, (Planes{{0.5f}}));
}

TEST_F(AtomicWriteTest, AFileThatCannotBeStartedLeavesTheOldOne) {
  // FLAC holds at most eight channels; the encoder refuses nine after the temporary exists.
  auto written = write_audio_file(target_, Planes(9, std::vector<float>(10)), 48000, FileType::flac,
                                  SampleFormat::int16);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Write " + target_.string() + ": ")) << written.error();
  expect_untouched();
}

// Runs `write` with writes failing once 64 KiB are in a file.
template <class Write>
auto with_small_file_size_limit(Write write) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  auto written = write();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  return written;
}

TEST_F(AtomicWriteTest, AWriteThatFailsPartWayLeavesTheOldOne) {
  auto written = with_small_file_size_limit([&] {
    return write_audio_file(target_, Planes(2, std::vector<float>(48000, 0.25f)), 48000,
                            FileType::wav, SampleFormat::float32);
  });
  ASSERT_FALSE(written);
  expect_untouched();
}

TEST_F(AtomicWriteTest, DocumentsAreWrittenWholeOrNotAtAll) {
  ASSERT_FALSE(with_small_file_size_limit(
      [&] { return write_document(target_, std::string(100 * 1024, 'x')); }));
  expect_untouched();
  ASSERT_TRUE(write_document(target_, "{}\n"));
  EXPECT_EQ(contents(target_), "{}\n");
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"out.wav"});
}

TEST_F(AtomicWriteTest, BadChannelsAreRefusedBeforeAnyFileIsMade) {
  for (const Planes& planes : {Planes{}, Planes{{1, 2}, {1}}}) {
    EXPECT_FALSE(write_audio_file(target_, planes, 48000, FileType::wav, SampleFormat::int16));
  }
  EXPECT_FALSE(write_audio_file(target_, {{1}}, 48000, FileType::flac, SampleFormat::float32));
  EXPECT_FALSE(
      write_audio_file(dir_ / "no/such/dir.wav", {{1}}, 48000, FileType::wav, SampleFormat::int16));
  expect_untouched();
}

}  // namespace
}  // namespace orvane::render
