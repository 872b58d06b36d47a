#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace orvane::json {
namespace {

using namespace std::string_literals;

std::string error_of(std::string_view text) {
  auto parsed = parse(text);
  return parsed ? "<parsed>" : parsed.error();
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Equality that also tells 0.0 from -0.0.
bool identical(const Value& a, const Value& b) {
  if (!(a == b)) return false;
  return !a.if_double() || std::signbit(*a.if_double()) == std::signbit(*b.if_double());
}

struct ErrorCase {
  std::string input;
  std::string expected;
};

class ReaderErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrorTest, ReportsMessageLineAndColumn) {
  EXPECT_EQ(error_of(GetParam().input), GetParam().expected) << "input: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReaderErrorTest,
    testing::Values(ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
                    ErrorCase{" \t\r", "EOF while parsing a value at line 1 column 3"},
                    ErrorCase{"]", "expected value at line 1 column 1"},
                    ErrorCase{"[}", "expected value at line 1 column 2"},
                    ErrorCase{"+1", "expected value at line 1 column 1"},
                    ErrorCase{"tru", "EOF while parsing a value at line 1 column 3"},
                    ErrorCase{"trux", "expected ident at line 1 column 4"},
                    ErrorCase{"nul", "EOF while parsing a value at line 1 column 3"},
                    ErrorCase{"nil", "expected ident at line 1 column 2"},
                    ErrorCase{"fals", "EOF while parsing a value at line 1 column 4"},
                    ErrorCase{"1 2", "trailing characters at line 1 column 3"},
                    ErrorCase{"{} x", "trailing characters at line 1 column 4"},
                    ErrorCase{"truex", "trailing characters at line 1 column 5"}));

INSTANTIATE_TEST_SUITE_P(
    Containers, ReaderErrorTest,
    testing::Values(ErrorCase{"[", "EOF while parsing a list at line 1 column 1"},
                    ErrorCase{"[ ", "EOF while parsing a list at line 1 column 2"},
                    ErrorCase{"[1", "EOF while parsing a list at line 1 column 2"},
                    ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3"},
                    ErrorCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    ErrorCase{"[1,]", "trailing comma at line 1 column 4"},
                    ErrorCase{"[,1]", "expected value at line 1 column 2"},
                    ErrorCase{"{", "EOF while parsing an object at line 1 column 1"},
                    ErrorCase{"{1:2}", "key must be a string at line 1 column 2"},
                    ErrorCase{"{,}", "key must be a string at line 1 column 2"},
                    ErrorCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
                    ErrorCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                    ErrorCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
                    ErrorCase{"{\"a\":}", "expected value at line 1 column 6"},
                    ErrorCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
                    ErrorCase{"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
                    ErrorCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
                    ErrorCase{"{\"a\":1, }", "trailing comma at line 1 column 9"},
                    ErrorCase{"{\"a\":1,2}", "key must be a string at line 1 column 8"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, ReaderErrorTest,
    testing::Values(
        ErrorCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        ErrorCase{"\"a\\", "EOF while parsing a string at line 1 column 3"},
        ErrorCase{"\"a\x01\"",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column 3"},
        ErrorCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        ErrorCase{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        // Fewer than four bytes left for the hex digits: the string cannot end.
        ErrorCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        ErrorCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        ErrorCase{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        ErrorCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        ErrorCase{"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        ErrorCase{"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        ErrorCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        // Malformed UTF-8 is reported at the closing quote, after other faults.
        ErrorCase{"\"ab\xC3\"", "invalid unicode code point at line 1 column 5"},
        ErrorCase{"\"\xFF\x01\"",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column 3"},
        ErrorCase{"\"\xFF", "EOF while parsing a string at line 1 column 2"}));

INSTANTIATE_TEST_SUITE_P(
    Numbers, ReaderErrorTest,
    testing::Values(ErrorCase{"-", "EOF while parsing a value at line 1 column 1"},
                    ErrorCase{"-x", "invalid number at line 1 column 2"},
                    ErrorCase{"01", "invalid number at line 1 column 2"},
                    ErrorCase{"-00", "invalid number at line 1 column 3"},
                    ErrorCase{"1.", "EOF while parsing a value at line 1 column 2"},
                    ErrorCase{"1.x", "invalid number at line 1 column 3"},
                    ErrorCase{"1.e5", "invalid number at line 1 column 3"},
                    ErrorCase{"1e", "EOF while parsing a value at line 1 column 2"},
                    ErrorCase{"1e+", "EOF while parsing a value at line 1 column 3"},
                    ErrorCase{"1E-x", "invalid number at line 1 column 4"},
                    ErrorCase{"[1e]", "invalid number at line 1 column 4"},
                    ErrorCase{"1e400", "number out of range at line 1 column 5"},
                    ErrorCase{"-1.5e309", "number out of range at line 1 column 8"},
                    ErrorCase{"1" + std::string(400, '0'),
                              "number out of range at line 1 column 401"},
                    // The exponent stops fitting 32 bits at its tenth digit.
                    ErrorCase{"1e99999999999", "number out of range at line 1 column 12"},
                    ErrorCase{"1.1e", "EOF while parsing a value at line 1 column 4"}));

INSTANTIATE_TEST_SUITE_P(
    Lines, ReaderErrorTest,
    testing::Values(
        ErrorCase{"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        ErrorCase{"[1,\n", "EOF while parsing a value at line 2 column 0"},
        ErrorCase{"{\r\n\"a\":1\r\n}\r\n\r\nx", "trailing characters at line 5 column 1"},
        // A line feed at fault belongs to the line it starts.
        ErrorCase{"[\"a\nb\"]",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                  "column 0"}));

TEST(ReaderNesting, AcceptsMaxNestingAndRefusesOneMore) {
  const std::string arrays127 = repeat("[", 127) + repeat("]", 127);
  const std::string objects127 = repeat("{\"a\":", 127) + "1" + repeat("}", 127);
  const std::string mixed127 = repeat("[{\"k\":", 63) + "[]" + repeat("}]", 63);
  EXPECT_TRUE(parse(arrays127).has_value());
  EXPECT_TRUE(parse(objects127).has_value());
  EXPECT_TRUE(parse(mixed127).has_value());

  EXPECT_EQ(error_of(repeat("[", 128) + repeat("]", 128)),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(repeat("{\"a\":", 128) + "1" + repeat("}", 128)),
            "recursion limit exceeded at line 1 column 636");
  EXPECT_EQ(error_of(repeat("[{\"k\":", 63) + "[[]]" + repeat("}]", 63)),
            "recursion limit exceeded at line 1 column 380");
  // Refused at the bracket, before any of the (missing) rest is looked at.
  EXPECT_EQ(error_of(repeat("[", 100000)), "recursion limit exceeded at line 1 column 128");
}

struct NumberCase {
  std::string input;
  Value expected;
};

TEST(ReaderNumbers, KeepsTheLiteralsRepresentation) {
  const NumberCase cases[] = {
      {"0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value(std::int64_t{-1})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-0", Value(-0.0)},
      {"-0.0", Value(-0.0)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"1E+2", Value(100.0)},
      {"25e-2", Value(0.25)},
      {"0.1", Value(0.1)},
      {" 7 \n", Value(std::uint64_t{7})},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"5e-324", Value(5e-324)},
      {"1e-400", Value(0.0)},
      {"-1e-400", Value(-0.0)},
      {"0e99999999999", Value(0.0)},
      {"1e-99999999999", Value(0.0)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
    EXPECT_TRUE(identical(*parsed, c.expected)) << c.input << " -> " << to_string(*parsed);
  }
}

TEST(ReaderObjects, SortsKeysAndKeepsTheLaterDuplicate) {
  auto parsed = parse(R"({"b":1,"a":[2],"b":{"x":3},"":null})");
  ASSERT_TRUE(parsed.has_value());
  const Object& object = *parsed->if_object();
  ASSERT_EQ(object.size(), 3u);
  EXPECT_EQ(*find(object, "b"), Value(Object{{"x", Value(std::uint64_t{3})}}));
  EXPECT_EQ(find(object, "c"), nullptr);
  EXPECT_EQ(to_string(*parsed), R"({"":null,"a":[2],"b":{"x":3}})");
}

TEST(ReaderStrings, DecodesEscapesAndSurrogatePairs) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", "\0"s},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("a\uD800\uDC00b")",
       "a\xF0\x90\x80\x80"
       "b"},
      {"\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"",
       "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [input, expected] : cases) {
    auto parsed = parse(input);
    ASSERT_TRUE(parsed.has_value()) << input << ": " << parsed.error();
    EXPECT_EQ(*parsed->if_string(), expected) << input;
  }
}

TEST(ReaderStrings, RefusesMalformedUtf8) {
  const std::string sequences[] = {
      "\xC0\x80",          // overlong
      "\xC1\xBF",          // overlong
      "\xE0\x80\x80",      // overlong
      "\xF0\x80\x80\x80",  // overlong
      "\xED\xA0\x80",      // UTF-16 surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead byte
      "\x80",              // lone continuation
      "\xE2\x82",          // truncated
      "\xFF",
  };
  for (const auto& bytes : sequences) {
    const std::string input = "[\"x" + bytes + "y\"]";
    EXPECT_EQ(error_of(input),
              "invalid unicode code point at line 1 column " + std::to_string(input.size() - 1));
  }
}

// Special bytes at every offset of a long string, so that each lane of the
// word-at-a-time scans is exercised.
TEST(ReaderStrings, FindsSpecialBytesAtEveryOffset) {
  for (std::size_t i = 0; i < 40; ++i) {
    const std::string before(i, 'a');
    const std::string after(39 - i, 'b');
    auto plain = parse("\"" + before + "\xC3\xA9" + after + "\"");
    ASSERT_TRUE(plain.has_value()) << i;
    EXPECT_EQ(*plain->if_string(), before + "\xC3\xA9" + after);
    auto escaped = parse("\"" + before + "\\n" + after + "\"");
    ASSERT_TRUE(escaped.has_value()) << i;
    EXPECT_EQ(*escaped->if_string(), before + "\n" + after);
    EXPECT_EQ(error_of("\"" + before + "\x1F" + after + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
              "column " +
                  std::to_string(i + 2));
    EXPECT_EQ(error_of("\"" + before + "\xBF" + after + "\""),
              "invalid unicode code point at line 1 column 42");
  }
}

TEST(ValueModel, NonFiniteDoubleBecomesNullAndNumbersConvert) {
  EXPECT_TRUE(Value(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(Value(-std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(Value(std::uint64_t{3}).number(), 3.0);
  EXPECT_EQ(Value(std::int64_t{-3}).number(), -3.0);
  EXPECT_EQ(Value(0.5).number(), 0.5);
  EXPECT_EQ(Value(true).number(), std::nullopt);
  EXPECT_EQ(Value("3").number(), std::nullopt);
}

TEST(WriterDoubles, UsesShortestDigitsInPlainOrScientificForm) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {48000.0, "48000.0"},
      {12.34, "12.34"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234567890123456.8, "1234567890123456.8"},
      {1e16, "1e16"},
      {-1.5e16, "-1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1.234e33, "1.234e33"},
      {1e-5, "0.00001"},
      {0.001234, "0.001234"},
      {1.234e-5, "0.00001234"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(to_string(Value(value)), expected);
    auto reread = parse(expected);
    ASSERT_TRUE(reread.has_value()) << expected;
    EXPECT_TRUE(identical(*reread, Value(value))) << expected;
  }
}

TEST(WriterStrings, EscapesQuoteBackslashAndEveryControlByte) {
  const char* const controls[] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (int c = 0; c < 0x20; ++c) {
    EXPECT_EQ(to_string(Value(std::string(1, static_cast<char>(c)))),
              "\"" + std::string(controls[c]) + "\"");
  }
  EXPECT_EQ(to_string(Value("say \"hi\" \\ a/b \x7F")), R"("say \"hi\" \\ a/b )"
                                                        "\x7F\"");
  const std::string text = "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x8E\xB5";
  EXPECT_EQ(to_string(Value(text)), "\"" + text + "\"");
}

TEST(WriterStrings, EscapesAtEveryOffset) {
  for (std::size_t i = 0; i < 40; ++i) {
    const std::string before(i, 'a');
    const std::string after(39 - i, 'b');
    EXPECT_EQ(to_string(Value(before + "\"" + after)), "\"" + before + "\\\"" + after + "\"");
    EXPECT_EQ(to_string(Value(before + "\x01" + after)), "\"" + before + "\\u0001" + after + "\"");
    EXPECT_EQ(to_string(Value(before + "\xC3\xA9" + after)),
              "\"" + before + "\xC3\xA9" + after + "\"");
  }
}

TEST(WriterValues, WritesCompactSortedText) {
  Object inner{{"z", Value(nullptr)}, {"a", Value(false)}};
  Object outer{{"version", Value(std::uint64_t{1})},
               {"id", Value(std::int64_t{-7})},
               {"ok", Value(true)},
               {"result", Value(Array{Value(inner), Value(Array{}), Value(Object{}), Value(2.5)})}};
  EXPECT_EQ(to_string(Value(outer)),
            R"({"id":-7,"ok":true,"result":[{"a":false,"z":null},[],{},2.5],"version":1})");
  std::string appended = "x";
  write(Value("y"), appended);
  EXPECT_EQ(appended, "x\"y\"");
}

TEST(RoundTrip, NestedDocumentSurvivesParseAndWrite) {
  const std::string text = R"( {
    "plugin": "C:\\Plug-ins\\Synth \u00e9.dll", "sample_rate": 48000.0,
    "block_size": 512, "offset": -12, "gain": -0.0, "tiny": 1e-7,
    "parameters": [ {"index": 0, "value": 0.25}, {"index": 18446744073709551615,
    "value": 1E+2} ], "midi": [[144, 60, 100], []], "flags": [true, false, null],
    "text": "tab\tquote\"slash/\u001b"
  } )";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const std::string written = to_string(*parsed);
  EXPECT_EQ(written,
            R"({"block_size":512,"flags":[true,false,null],"gain":-0.0,)"
            R"("midi":[[144,60,100],[]],"offset":-12,"parameters":[{"index":0,"value":0.25},)"
            R"({"index":18446744073709551615,"value":100.0}],)"
            R"("plugin":"C:\\Plug-ins\\Synth )"
            "\xC3\xA9"
            R"(.dll","sample_rate":48000.0,"text":"tab\tquote\"slash/\u001b","tiny":1e-7})");
  auto reread = parse(written);
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(*reread, *parsed);
  EXPECT_EQ(to_string(*reread), written);
}

TEST(RoundTrip, LargeStringParsesAndWritesBackIdentically) {
  const std::string pieces[] = {"abcdefgh",     "0123456789",       " ",      "\xC3\xA9",
                                "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5", "{}[],:", "/"};
  std::mt19937 random(7);
  std::string body;
  while (body.size() < (std::size_t{8} << 20) - 64) body += pieces[random() % std::size(pieces)];
  const std::string text = "{\"data\":\"" + body + "\"}";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(*find(*parsed->if_object(), "data") == Value(body));
  EXPECT_TRUE(to_string(*parsed) == text);
}

}  // namespace
}  // namespace orvane::json
