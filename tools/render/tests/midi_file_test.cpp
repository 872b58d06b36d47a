#include "render/midi_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smf_bytes.hpp"

namespace orvane::render {
namespace {

using namespace test;

constexpr std::uint32_t RATE = 48000;

struct FileCase {
  const char* what;
  std::string file;
  std::vector<TimedMidi> events;  // at RATE
  std::uint64_t end_sample;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.what; }

class MidiFileReadTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(MidiFileReadTest, PlacesEveryEventAtItsSample) {
  const FileCase& c = GetParam();
  auto file = parse_midi_file(c.file);
  ASSERT_TRUE(file) << file.error();
  const MidiSequence sequence = to_sequence(*file, RATE);
  EXPECT_EQ(sequence.events, c.events);
  EXPECT_EQ(sequence.end_sample, c.end_sample);
}

// At 96 ticks per quarter and 120 per minute one tick is 250 samples at 48 kHz.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, MidiFileReadTest,
    ::testing::Values(
        FileCase{"type 0 at the default tempo",
                 header(0, 1, 96) + track(bytes({0, 0x90, 60, 100}) + vlq(96) +
                                          bytes({0x80, 60, 0}) + vlq(96) + END_OF_TRACK),
                 {{0, {0x90, 60, 100}}, {24000, {0x80, 60, 0}}},
                 48000},
        FileCase{"type 1 with a tempo change on the tempo track",
                 header(1, 2, 96) +
                     track(bytes({0}) + tempo(500000) + vlq(96) + tempo(250000) + bytes({0}) +
                           END_OF_TRACK) +
                     track(vlq(192) + bytes({0x91, 64, 90}) + vlq(48) + bytes({0x81, 64, 0}) +
                           bytes({0}) + END_OF_TRACK),
                 // 96 ticks at 0.5 s a quarter, then 96 at 0.25 s; then 48 more.
                 {{36000, {0x91, 64, 90}}, {42000, {0x81, 64, 0}}},
                 42000},
        FileCase{"type 1 with a tempo change on a later track, applied to every track",
                 header(1, 3, 96) + track(bytes({0, 0xC0, 5}) + vlq(384) + END_OF_TRACK) +
                     track(vlq(96) + tempo(1000000) + bytes({0}) + END_OF_TRACK) +
                     track(vlq(192) + bytes({0x92, 48, 70}) + bytes({0}) + END_OF_TRACK),
                 {{0, {0xC0, 5, 0}}, {72000, {0x92, 48, 70}}},
                 // The first track ends last: 96 ticks at 0.5 s, 288 at 1 s a quarter.
                 24000 + 288 * 500},
        FileCase{
            "running status across notes, velocity 0 as note-off, program change",
            header(0, 1, 96) + track(bytes({0, 0x90, 60, 100, 0, 64, 80}) + vlq(96) +
                                     bytes({60, 0, 0, 64, 0, 0, 0xC3, 7, 0, 9, 0}) + END_OF_TRACK),
            {{0, {0x90, 60, 100}},
             {0, {0x90, 64, 80}},
             {24000, {0x90, 60, 0}},
             {24000, {0x90, 64, 0}},
             {24000, {0xC3, 7, 0}},
             {24000, {0xC3, 9, 0}}},
            24000},
        FileCase{"system exclusive and unknown meta events are skipped",
                 header(0, 1, 96) + track(bytes({0, 0xF0, 3, 0x7E, 0x01, 0xF7, 0, 0xFF, 0x03, 2,
                                                 'P', 'n', 0, 0x90, 60, 1, 0}) +
                                          END_OF_TRACK),
                 {{0, {0x90, 60, 1}}},
                 0},
        FileCase{"unknown chunks are skipped, bytes after the end of track ignored",
                 header(1, 1, 96) + chunk("XFIH", "abc") +
                     track(vlq(4) + bytes({0xB0, 7, 127, 0}) + END_OF_TRACK + bytes({0x42})),
                 {{1000, {0xB0, 7, 127}}},
                 1000},
        FileCase{"a track without an end-of-track event ends at its last event",
                 header(0, 1, 96) + track(vlq(8) + bytes({0xE0, 0, 64})),
                 {{2000, {0xE0, 0, 64}}},
                 2000},
        FileCase{"SMPTE division: 25 frames of 40 ticks is 1000 ticks a second",
                 header(0, 1, 0xE728) + track(vlq(500) + bytes({0x90, 1, 2, 0}) + tempo(250000) +
                                              vlq(250) + END_OF_TRACK),
                 {{24000, {0x90, 1, 2}}},
                 36000}));

struct ErrorCase {
  const char* what;
  std::string file;
  const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class MidiFileErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(MidiFileErrorTest, RefusesWithAClearText) {
  const ErrorCase& c = GetParam();
  auto file = parse_midi_file(c.file);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::string("MIDI file: ") + c.error);
}

const std::string NOTE = bytes({0, 0x90, 60, 100});

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MidiFileErrorTest,
    ::testing::Values(
        ErrorCase{"empty", "", "not a Standard MIDI File (no MThd header)"},
        ErrorCase{"a RIFF file", "RIFF" + be32(4) + "WAVE",
                  "not a Standard MIDI File (no MThd header)"},
        ErrorCase{"header cut short", header(0, 1, 96).substr(0, 12), "the header is cut short"},
        ErrorCase{"type 2", header(2, 1, 96) + track(END_OF_TRACK),
                  "type 2 is not supported (types 0 and 1 are)"},
        ErrorCase{"type 0 with two tracks", header(0, 2, 96), "type 0 with 2 tracks"},
        ErrorCase{"no tracks", header(1, 0, 96), "type 1 with 0 tracks"},
        ErrorCase{"zero division", header(0, 1, 0), "a division of 0 ticks per quarter note"},
        ErrorCase{"SMPTE rate that does not exist", header(0, 1, 0xE50A),
                  "SMPTE division with 27 frames per second (24, 25, 29 and 30 exist)"},
        ErrorCase{"a track missing", header(1, 2, 96) + track(NOTE),
                  "the file ends after 1 of 2 tracks"},
        ErrorCase{"a track longer than the file", header(0, 1, 96) + "MTrk" + be32(50) + NOTE,
                  "a chunk of 50 bytes at byte 14 runs past the end of the file"},
        ErrorCase{"a note cut short", header(0, 1, 96) + track(bytes({0, 0x90, 60})),
                  "track 0: event cut short at byte 25"},
        ErrorCase{"a delta of five bytes",
                  header(0, 1, 96) + track(bytes({0x81, 0x81, 0x81, 0x81, 0})),
                  "track 0: variable-length number longer than 4 bytes at byte 22"},
        ErrorCase{"a data byte before any status", header(0, 1, 96) + track(bytes({0, 60, 100})),
                  "track 0: data byte 0x3C without a status at byte 23"},
        ErrorCase{"running status after a meta event",
                  header(0, 1, 96) + track(NOTE + bytes({0, 0xFF, 0x01, 0, 0, 62, 100})),
                  "track 0: data byte 0x3E without a status at byte 31"},
        ErrorCase{"a status byte inside a message",
                  header(0, 1, 96) + track(bytes({0, 0x90, 60, 0x80})),
                  "track 0: status byte 0x80 where a data byte belongs at byte 25"},
        ErrorCase{"a system common message", header(0, 1, 96) + track(bytes({0, 0xF3, 1})),
                  "track 0: status 0xF3 at byte 23 is not allowed in a MIDI file"},
        ErrorCase{"a tempo event of two bytes",
                  header(0, 1, 96) + track(bytes({0, 0xFF, 0x51, 2, 7, 0xA1})),
                  "track 0: tempo event of 2 bytes at byte 23"},
        ErrorCase{"a meta event longer than its track",
                  header(0, 1, 96) + track(bytes({0, 0xFF, 0x01, 9, 'a'})),
                  "track 0: event of 9 bytes cut short at byte 26"}));

TEST(MidiFileTimeTest, ConvertsTicksExactlyAndRoundsToTheNearestSample) {
  // Tick 1 at 96 per quarter and 0.5 s a quarter is 1/192 s: 229.6875 samples at 44.1 kHz.
  auto file = parse_midi_file(header(0, 1, 96) + track(bytes({0}) + END_OF_TRACK));
  ASSERT_TRUE(file);
  const struct {
    std::uint64_t tick;
    std::uint64_t sample;
  } cases[] = {{1, 230}, {2, 459}, {8, 1838}, {96 * 1000, 22050000}};
  for (const auto& c : cases) {
    EXPECT_EQ(time_at_tick(*file, c.tick).sample(44100), c.sample) << "tick " << c.tick;
  }
  EXPECT_EQ(time_at_tick(*file, 96 * 3).seconds(), 1.5);
}

TEST(MidiFileTimeTest, DropFrameSmpteRunsAt30000Over1001FramesASecond) {
  // -29 frames of 100 ticks: 3 000 000 ticks are 1001 s.
  auto file = parse_midi_file(header(0, 1, 0xE364) + track(bytes({0}) + END_OF_TRACK));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(time_at_tick(*file, 3000000).sample(48000), 1001u * 48000);
  EXPECT_EQ(time_at_tick(*file, 3000000).seconds(), 1001.0);
}

TEST(MidiFileTimeTest, LaterTempoAtTheSameTickWinsAndSysexIsCounted) {
  auto file = parse_midi_file(
      header(1, 2, 96) +
      track(bytes({0}) + tempo(100000) + bytes({0, 0xF0, 1, 0xF7, 0}) + END_OF_TRACK) +
      track(bytes({0}) + tempo(1000000) + vlq(96) + bytes({0x90, 1, 1, 0}) + END_OF_TRACK));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(to_sequence(*file, RATE).events.at(0).sample, RATE);
  EXPECT_EQ(file->skipped_sysex, 1u);
}

}  // namespace
}  // namespace orvane::render
