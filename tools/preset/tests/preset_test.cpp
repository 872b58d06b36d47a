#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "codecs/base64.hpp"
#include "preset/preset.hpp"

namespace {

using namespace orvane;
using preset::Kind;
using preset::Preset;

constexpr std::int32_t ID = 0x64506172;  // 'dPar'

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  return std::vector<std::uint8_t>(list.begin(), list.end());
}

// A program file written by hand as the format lays it out: two values, 0.5 and 1.0.
std::vector<std::uint8_t> hand_written_program() {
  std::vector<std::uint8_t> file = bytes({'C', 'c', 'n', 'K', 0, 0, 0, 56, 'F', 'x', 'C', 'k',
                                          0, 0, 0, 1, 'd', 'P', 'a', 'r', 0, 0, 0, 3, 0, 0, 0, 2});
  const char name[28] = "Warm";
  file.insert(file.end(), name, name + 28);
  for (int b : {0x3F, 0x00, 0x00, 0x00, 0x3F, 0x80, 0x00, 0x00}) file.push_back(static_cast<std::uint8_t>(b));
  return file;
}

TEST(PresetFile, ReadsTheBigEndianLayoutAndWritesItBackByteForByte) {
  const auto file = hand_written_program();
  auto read = preset::read(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->kind, Kind::program);
  EXPECT_EQ(read->unique_id, ID);
  EXPECT_EQ(read->plugin_version, 3);
  ASSERT_EQ(read->programs.size(), 1u);
  EXPECT_EQ(read->programs[0].name, "Warm");
  EXPECT_EQ(read->programs[0].values, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(preset::write(*read), file);
  EXPECT_EQ(preset::id_text(ID), "'dPar' (1682989426)");
}

TEST(PresetFile, EveryKindRoundTrips) {
  Preset program{Kind::program, ID, 7, std::nullopt, {{"One", {0.25f, 0.75f, 0.0f}}}, {}, 0, 2, 0};
  Preset program_chunk{Kind::program, ID, 7, bytes({1, 2, 3, 0, 255}), {}, "Chunky", 3, 2, 0};
  Preset bank{Kind::bank, ID, 7, std::nullopt,
              {{"A", {0.1f, 0.2f}}, {"B", {0.3f, 0.4f}}, {"C", {0.5f, 0.6f}}}, {}, 0, 2, 2};
  Preset bank_chunk{Kind::bank, ID, 7, bytes({9, 8, 7}), {}, {}, 4, 2, 1};
  Preset old_bank{Kind::bank, ID, 7, std::nullopt, {{"A", {0.1f}}}, {}, 0, 1, 0};
  for (const Preset& p : {program, program_chunk, bank, bank_chunk, old_bank}) {
    const auto file = preset::write(p);
    ASSERT_TRUE(preset::is_preset(file));
    // The size field counts every byte after itself.
    const std::uint32_t size = static_cast<std::uint32_t>(file[4]) << 24 | file[5] << 16 | file[6] << 8 | file[7];
    EXPECT_EQ(size, file.size() - 8);
    auto back = preset::read(file);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
  }
}

TEST(PresetFile, RefusesWhatDoesNotFitItsBytes) {
  auto file = hand_written_program();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  auto with = [&](std::size_t at, std::initializer_list<int> values) {
    auto copy = file;
    std::size_t i = at;
    for (int v : values) copy[i++] = static_cast<std::uint8_t>(v);
    return copy;
  };
  auto cut = file;
  cut.pop_back();
  auto longer = file;
  longer.push_back(0);
  auto bank = preset::write(Preset{Kind::bank, ID, 1, std::nullopt, {{"A", {0.5f}}}, {}, 0, 2, 0});
  auto bank_count = bank;
  bank_count[27] = 200;
  auto chunk = preset::write(Preset{Kind::program, ID, 1, bytes({1, 2}), {}, "", 0, 2, 0});
  auto chunk_size = chunk;
  chunk_size[56] = 0x7F;
  const Case cases[] = {
      {"empty", {}, "not a preset file"},
      {"other magic", with(0, {'R', 'I', 'F', 'F'}), "not a preset file"},
      {"unknown kind", with(8, {'X', 'X', 'X', 'X'}), "not a program"},
      {"short values", cut, "ends inside its 2 parameter values"},
      {"trailing bytes", longer, "1 bytes after its end"},
      {"negative count", with(24, {0xFF, 0xFF, 0xFF, 0xFF}), "parameter count -1"},
      {"huge count", with(24, {0x00, 0x10, 0x00, 0x01}), "parameter count 1048577"},
      {"header only", std::vector<std::uint8_t>(file.begin(), file.begin() + 30), "program name"},
      {"bank count", bank_count, "program count 200 does not fit"},
      {"chunk size", chunk_size, "more than the 2 bytes"},
  };
  for (const Case& c : cases) {
    auto read = preset::read(c.bytes);
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.what << ": " << read.error();
  }
  std::vector<std::uint8_t> huge(preset::MAX_FILE_BYTES + 1);
  EXPECT_NE(preset::read(huge).error().find("over the limit"), std::string::npos);
}

const preset::Target PLAIN{"abc", ID, 3, 2, 0, false};
const preset::Target WITH_PROGRAMS{"abc", ID, 3, 2, 4, false};
const preset::Target CHUNKS{"abc", ID, 3, 0, 0, true};

json::Value values_document(std::int64_t program, double a, double b, bool programs) {
  return json::Object{{"binary_sha256", "abc"},
                      {"kind", "parameters"},
                      {"program", programs ? json::Value(program) : json::Value(nullptr)},
                      {"values", json::Array{a, b}},
                      {"version", std::int64_t{1}}};
}

TEST(PresetDocuments, AProgramGoesIntoTheCurrentProgram) {
  auto file = preset::read(hand_written_program());
  auto plain = preset::documents_for(*file, PLAIN, 0, false);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(json::to_string(plain->front()), json::to_string(values_document(0, 0.5, 1.0, false)));
  auto programs = preset::documents_for(*file, WITH_PROGRAMS, 3, false);
  ASSERT_TRUE(programs);
  EXPECT_EQ(json::to_string(programs->front()), json::to_string(values_document(3, 0.5, 1.0, true)));
}

TEST(PresetDocuments, ABankFillsEveryProgramAndSelectsItsCurrentOneLast) {
  Preset bank{Kind::bank, ID, 3, std::nullopt,
              {{"A", {0.0f, 0.5f}}, {"B", {0.25f, 0.5f}}, {"C", {1.0f, 0.5f}}}, {}, 0, 2, 1};
  auto documents = preset::documents_for(bank, WITH_PROGRAMS, 0, false);
  ASSERT_TRUE(documents) << documents.error();
  ASSERT_EQ(documents->size(), 3u);
  EXPECT_EQ(json::to_string((*documents)[0]), json::to_string(values_document(0, 0.0, 0.5, true)));
  EXPECT_EQ(json::to_string((*documents)[1]), json::to_string(values_document(2, 1.0, 0.5, true)));
  EXPECT_EQ(json::to_string((*documents)[2]), json::to_string(values_document(1, 0.25, 0.5, true)));
  // Without programs, the bank's current program is the one loaded.
  auto plain = preset::documents_for(bank, PLAIN, 0, false);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(json::to_string(plain->front()), json::to_string(values_document(0, 0.25, 0.5, false)));
}

TEST(PresetDocuments, ChunksKeepTheScopeOfTheirFileKind) {
  for (Kind kind : {Kind::program, Kind::bank}) {
    Preset p{kind, ID, 3, bytes({0, 1, 2, 250}), {}, {}, 0, 2, 0};
    auto documents = preset::documents_for(p, CHUNKS, 0, false);
    ASSERT_TRUE(documents) << documents.error();
    const json::Object& d = *documents->front().if_object();
    EXPECT_EQ(*json::find(d, "kind")->if_string(), "chunk");
    EXPECT_EQ(*json::find(d, "data")->if_string(), "AAEC+g==");
    EXPECT_EQ(json::to_string(*json::find(d, "scope")), kind == Kind::program ? "1" : "0");
    auto saved = preset::preset_from(documents->front(), kind, CHUNKS);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->chunk, p.chunk);
  }
}

TEST(PresetDocuments, RefusesPresetsThatDoNotFitThePlugin) {
  auto file = *preset::read(hand_written_program());
  auto other = file;
  other.unique_id = 0x4E656B6F;  // 'Neko'
  auto id = preset::documents_for(other, PLAIN, 0, false);
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().find("'Neko' (1315269487)"), std::string::npos) << id.error();
  EXPECT_NE(id.error().find("'dPar' (1682989426)"), std::string::npos) << id.error();
  EXPECT_TRUE(preset::documents_for(other, PLAIN, 0, true));

  const preset::Target three{"abc", ID, 3, 3, 0, false};
  EXPECT_NE(preset::documents_for(file, three, 0, false).error().find("2 parameter values and the plug-in 3"),
            std::string::npos);
  auto out_of_range = file;
  out_of_range.programs[0].values[1] = 1.5f;
  EXPECT_NE(preset::documents_for(out_of_range, PLAIN, 0, false).error().find("outside 0 to 1"),
            std::string::npos);
  out_of_range.programs[0].values[1] = std::nanf("");
  EXPECT_FALSE(preset::documents_for(out_of_range, PLAIN, 0, false));
  Preset chunk{Kind::program, ID, 3, bytes({1}), {}, {}, 0, 2, 0};
  EXPECT_NE(preset::documents_for(chunk, PLAIN, 0, false).error().find("keeps its state in parameters"),
            std::string::npos);
  Preset empty_chunk{Kind::program, ID, 3, bytes({}), {}, {}, 0, 2, 0};
  EXPECT_FALSE(preset::documents_for(empty_chunk, CHUNKS, 0, false));
}

TEST(PresetDocuments, AParameterDocumentBecomesAProgramOrABankOfOne) {
  const json::Value document = values_document(2, 0.125, 1.0, true);
  for (Kind kind : {Kind::program, Kind::bank}) {
    auto p = preset::preset_from(document, kind, WITH_PROGRAMS, std::string(40, 'n'));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->kind, kind);
    ASSERT_EQ(p->programs.size(), 1u);
    EXPECT_EQ(p->programs[0].name, std::string(27, 'n'));
    EXPECT_EQ(p->programs[0].values, (std::vector<float>{0.125f, 1.0f}));
    auto back = preset::documents_for(*preset::read(preset::write(*p)), WITH_PROGRAMS, 2, false);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(json::to_string(back->front()), json::to_string(document));
  }
}

}  // namespace
