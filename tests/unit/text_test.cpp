#include "codecs/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvane {
namespace {

#define FFFD "\xEF\xBF\xBD"

struct Utf8Case {
  const char* what;
  std::string_view input;
  std::string_view expected;
};

class ToValidUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ToValidUtf8Test, ReplacesEachIllFormedSubpartOnce) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(to_valid_utf8(c.input), c.expected);
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, ToValidUtf8Test,
    ::testing::Values(
        Utf8Case{"empty", ""sv, ""sv}, Utf8Case{"ascii with spaces kept", " Gain  "sv, " Gain  "sv},
        Utf8Case{"code page degree sign", "12\xB0"sv, "12" FFFD ""sv},
        Utf8Case{"valid two, three and four bytes", "\xC2\xB0\xE2\x82\xAC\xF0\x9F\x8E\xB9"sv,
                 "\xC2\xB0\xE2\x82\xAC\xF0\x9F\x8E\xB9"sv},
        Utf8Case{"valid replacement character kept", FFFD ""sv, FFFD ""sv},
        Utf8Case{"highest code point", "\xF4\x8F\xBF\xBF"sv, "\xF4\x8F\xBF\xBF"sv},
        Utf8Case{"truncated two-byte at end", "a\xC3"sv, "a" FFFD ""sv},
        Utf8Case{"truncated three-byte before ascii", "\xE2\x82z"sv, FFFD "z"sv},
        Utf8Case{"truncated four-byte at end", "\xF0\x9F\x8E"sv, FFFD ""sv},
        Utf8Case{"truncated four-byte before lead", "\xF0\x9F\xC2\xB0"sv, FFFD "\xC2\xB0"sv},
        Utf8Case{"lone continuation bytes", "\x80\xBF"sv, FFFD FFFD ""sv},
        Utf8Case{"overlong two-byte", "\xC0\xAF"sv, FFFD FFFD ""sv},
        Utf8Case{"overlong C1 lead", "\xC1\xBF"sv, FFFD FFFD ""sv},
        Utf8Case{"overlong three-byte", "\xE0\x80\xAF"sv, FFFD FFFD FFFD ""sv},
        Utf8Case{"overlong four-byte", "\xF0\x80\x80\xAF"sv, FFFD FFFD FFFD FFFD ""sv},
        Utf8Case{"surrogate D800", "\xED\xA0\x80"sv, FFFD FFFD FFFD ""sv},
        Utf8Case{"surrogate DFFF", "\xED\xBF\xBF"sv, FFFD FFFD FFFD ""sv},
        Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80"sv, FFFD FFFD FFFD FFFD ""sv},
        Utf8Case{"never-valid lead F5", "\xF5\x80"sv, FFFD FFFD ""sv},
        Utf8Case{"FF byte", "\xFF"sv, FFFD ""sv},
        Utf8Case{"embedded zero byte kept", "a\0b"sv, "a\0b"sv}));

TEST(TextFromBufferTest, StopsAtTheFirstZeroOrTakesTheWholeBuffer) {
  std::string buffer(256, '\0');
  EXPECT_EQ(text_from_buffer(buffer), "");

  buffer.replace(0, 9, " Cutoff \0x");
  EXPECT_EQ(text_from_buffer(buffer), " Cutoff ");

  // No terminator at all: every byte counts, then invalid bytes are replaced.
  std::string full(256, 'n');
  full[255] = '\xB0';
  EXPECT_EQ(text_from_buffer(full), std::string(255, 'n') + FFFD);
}

TEST(Utf16ToUtf8Test, ConvertsPairsAndReplacesUnpairedSurrogates) {
  struct Case {
    const char* what;
    std::u16string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"ascii", u"Delay", "Delay"},
      {"bmp", u"\u00B7\u20AC", "\xC2\xB7\xE2\x82\xAC"},
      {"surrogate pair", u"\U0001F3B9", "\xF0\x9F\x8E\xB9"},
      {"lone high at end", std::u16string_view(u"a\xD83C", 2), "a" FFFD},
      {"lone high before ascii", std::u16string_view(u"\xD83Cz", 2), FFFD "z"},
      {"lone low", std::u16string_view(u"\xDF00z", 2), FFFD "z"},
      {"reversed pair", std::u16string_view(u"\xDFB9\xD83C", 2), FFFD FFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf16_to_utf8(c.input), c.expected);
  }
}

TEST(Utf8ToUtf16Test, ConvertsAndReplacesIllFormedBytes) {
  struct Case {
    const char* what;
    std::string_view input;
    std::u16string_view expected;
  };
  const Case cases[] = {
      {"ascii path", "Z:\\a\\b.dll", u"Z:\\a\\b.dll"},
      {"bmp", "\xC2\xB7\xE2\x82\xAC", u"\u00B7\u20AC"},
      {"supplementary", "\xF0\x9F\x8E\xB9", u"\U0001F3B9"},
      {"ill-formed", "a\xB0\xED\xA0\x80", u"a\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_to_utf16(c.input), c.expected);
  }
}

}  // namespace
}  // namespace orvane
