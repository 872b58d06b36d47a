#include "render/midi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::render {
namespace {

TEST(CloseSoundingNotesTest, EndsEveryNoteStillOnAtTheEnd) {
  MidiSequence sequence{{
                            {0, {0x90, 60, 100}},  // ended by a note-off
                            {0, {0x91, 60, 100}},  // same note, other channel: still on
                            {5, {0x90, 62, 100}},  // ended by velocity 0
                            {6, {0x90, 64, 100}},  // on twice: one note-off
                            {7, {0x90, 64, 90}},   //
                            {8, {0x80, 60, 0}},    //
                            {9, {0x90, 62, 0}},    //
                            {9, {0x9F, 0, 1}},     // still on, channel 16
                            {9, {0xB0, 123, 0}},   // controllers do not count
                        },
                        100};
  close_sounding_notes(sequence);
  const std::vector<TimedMidi> added(sequence.events.begin() + 9, sequence.events.end());
  EXPECT_EQ(added, (std::vector<TimedMidi>{
                       {100, {0x80, 64, 0}}, {100, {0x81, 60, 0}}, {100, {0x8F, 0, 0}}}));
}

struct ListCase {
  const char* what;
  const char* text;
  std::vector<TimedMidi> events;
  std::uint64_t end;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

class MidiListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(MidiListTest, PlacesEventsAtTheirSamples) {
  auto list = parse_midi_list(GetParam().text, 48000);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->events, GetParam().events);
  EXPECT_EQ(list->end_sample, GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, MidiListTest,
    ::testing::Values(
        ListCase{"seconds by default, sorted, equal times keep their order",
                 R"({"events": [[0.5, [144, 60, 100]], [0.1, [192, 3]], [0.5, [128, 60, 0]]]})",
                 {{4800, {0xC0, 3, 0}}, {24000, {0x90, 60, 100}}, {24000, {0x80, 60, 0}}},
                 24000},
        ListCase{"samples",
                 R"({"time": "samples", "events": [[7, [176, 7, 100]]]})",
                 {{7, {0xB0, 7, 100}}},
                 7},
        ListCase{"seconds round to the nearest sample",
                 R"({"time": "seconds", "events": [[0.00001, [208, 1]], [0.00002, [208, 2]]]})",
                 {{0, {0xD0, 1, 0}}, {1, {0xD0, 2, 0}}},
                 1},
        ListCase{"empty", R"({"events": []})", {}, 0}));

TEST(MidiListTest, RefusesWhatIsNotAListOfChannelMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "the document must be an object"},
      {R"({"event": []})", "unknown key \"event\""},
      {R"({"time": "beats", "events": []})", "\"time\" must be \"seconds\" or \"samples\""},
      {R"({"events": {}})", "\"events\" must be an array"},
      {R"({"events": [[-1, [144, 60, 1]]]})",
       "event 0: a time in seconds must be a non-negative number"},
      {R"({"time": "samples", "events": [[1.5, [144, 60, 1]]]})",
       "event 0: a time in samples must be a non-negative integer"},
      {R"({"events": [[0, [144, 60]]]})", "event 0: MIDI status 144 takes 2 data bytes"},
      {R"({"events": [[0, [240, 1, 2]]]})",
       "event 0: MIDI events must be channel messages (status 128 to 239)"},
      {R"({"events": [[0, [144, 128, 1]]]})", "event 0: MIDI data bytes must be 0 to 127"},
      {R"({"events": [[0, [144, 60, 1]], [0]]})",
       "event 1: a MIDI event must be [TIME, [STATUS, DATA...]]"}};
  for (const auto& [text, error] : cases) {
    auto list = parse_midi_list(text, 48000);
    ASSERT_FALSE(list) << text;
    EXPECT_EQ(list.error(), std::string("MIDI list: ") + error);
  }
}

}  // namespace
}  // namespace orvane::render
