#include "codecs/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::base64 {

// Names the engine in failure messages (found by argument-dependent lookup).
void PrintTo(Base64Engine engine, std::ostream* out) {
  *out << (engine == Base64Engine::avx2 ? "avx2" : "portable");
}

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Every case runs on both engines; `encode` and `decode` here go to the one under test.
class Base64 : public testing::TestWithParam<Base64Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Base64Engine::avx2 && !avx2_available()) GTEST_SKIP() << "no AVX2";
  }
  std::string encode(const std::vector<std::uint8_t>& bytes) const {
    std::string text;
    encode_append(bytes.data(), bytes.size(), text, GetParam());
    return text;
  }
  std::optional<std::vector<std::uint8_t>> decode(std::string_view text) const {
    return base64::decode(text, GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Base64Engines, Base64,
                         testing::Values(Base64Engine::portable, Base64Engine::avx2),
                         [](const testing::TestParamInfo<Base64Engine>& info) {
                           return info.param == Base64Engine::avx2 ? "Avx2" : "Portable";
                         });

std::vector<std::uint8_t> random_bytes(std::size_t size, std::mt19937& random) {
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST_P(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encode(bytes_of(bytes)), text);
    EXPECT_EQ(decode(text), bytes_of(bytes));
  }
}

// The second append grows the string past its inline buffer, where a library may hand the
// writer more room than was asked for.
TEST_P(Base64, EncodeAppendsAfterExistingText) {
  std::string out = "data:";
  encode_append("foob", 4, out, GetParam());
  EXPECT_EQ(out, "data:Zm9vYg==");
  encode_append("fooba", 5, out, GetParam());
  EXPECT_EQ(out, "data:Zm9vYg==Zm9vYmE=");
  // Long enough for the vector engine, behind a prefix that leaves the output unaligned.
  const std::string bytes(100, 'f');
  std::string expected = out;
  for (int i = 0; i < 33; ++i) expected += "ZmZm";
  expected += "Zg==";
  encode_append(bytes.data(), bytes.size(), out, GetParam());
  EXPECT_EQ(out, expected);
}

// These 48 bytes encode to the whole alphabet in order. Zero groups in front move every symbol
// through each position of the multi-group encoder and decoder, and of a 32-character block.
TEST_P(Base64, EverySymbolInEveryPosition) {
  const std::vector<std::uint8_t> alphabet_bytes = {
      0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
      0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
      0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
      0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf};
  for (std::size_t zero_groups = 0; zero_groups < 8; ++zero_groups) {
    SCOPED_TRACE(zero_groups);
    std::vector<std::uint8_t> bytes(3 * zero_groups, 0);
    bytes.insert(bytes.end(), alphabet_bytes.begin(), alphabet_bytes.end());
    const std::string text = std::string(4 * zero_groups, 'A') + std::string(kAlphabet);
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), bytes);
  }
}

TEST_P(Base64, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(decode(encode(all)), all);
  for (std::uint8_t byte : all) {
    const std::vector<std::uint8_t> one = {byte};
    EXPECT_EQ(decode(encode(one)), one) << int{byte};
  }
}

TEST_P(Base64, RandomLengthsRoundTrip) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size <= 300; ++size) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes = random_bytes(size, random);
    const std::string text = encode(bytes);
    EXPECT_EQ(text.size(), encoded_size(size));
    EXPECT_EQ(text.find_first_not_of(std::string(kAlphabet) + "="), std::string::npos);
    EXPECT_EQ(decode(text), bytes);
  }
}

// Lengths on both sides of whole 24-byte (32-character) blocks, where the vector loops hand over
// to the group loops; the engine under test must write the portable engine's text exactly.
TEST_P(Base64, LengthsAroundBlockEdgesMatchPortable) {
  std::mt19937 random(13);
  for (std::size_t blocks = 0; blocks <= 5; ++blocks) {
    for (std::size_t size = blocks * 24 >= 4 ? blocks * 24 - 4 : 0; size <= blocks * 24 + 8;
         ++size) {
      SCOPED_TRACE(size);
      const std::vector<std::uint8_t> bytes = random_bytes(size, random);
      std::string portable;
      encode_append(bytes.data(), bytes.size(), portable, Base64Engine::portable);
      EXPECT_EQ(encode(bytes), portable);
      EXPECT_EQ(decode(portable), bytes);
    }
  }
}

TEST_P(Base64, RefusesNonCanonicalText) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, const char*> cases[] = {
      {"Zg", "no padding"},
      {"Zm9", "length not a multiple of four"},
      {"Zg=", "short padding"},
      {"Zg===", "extra padding"},
      {"Z===", "three padding characters"},
      {"====", "padding only"},
      {"=Zg=", "padding first"},
      {"Zg==Zg==", "padding in the middle"},
      {"Zm9v====", "padding group after a full group"},
      {"Zm9v\n", "trailing line break"},
      {"Zm9\n", "line break in place of a symbol"},
      {"Zm9v\r\nZm", "line break between groups"},
      {"Zm 9v", "space"},
      {"Zm 9", "space in place of a symbol"},
      {"Zm9-", "URL-safe minus"},
      {"Zm9_", "URL-safe underscore"},
      {"Zh==", "non-zero unused bits after one byte"},
      {"Zm9=", "non-zero unused bits after two bytes"},
      {"Zm\0v"sv, "NUL"},
      {"Zm\xc3\xa9", "non-ASCII bytes"},
      {"Zm9\x80", "byte 0x80"},
  };
  for (const auto& [text, why] : cases) EXPECT_EQ(decode(text), std::nullopt) << why;
}

TEST_P(Base64, RefusesEveryByteOutsideTheAlphabetAtEveryPosition) {
  // Two full 32-character blocks, three full groups after them and a last group, so every loop
  // of both engines meets each refused byte in each of its positions.
  std::string valid;
  for (std::size_t i = 0; i < 5; ++i) valid += kAlphabet.substr(i * 12, 16);
  ASSERT_EQ(valid.size(), 80u);
  ASSERT_TRUE(decode(valid));
  for (int byte = 0; byte < 256; ++byte) {
    if (byte == '=' || kAlphabet.find(static_cast<char>(byte)) != std::string_view::npos) continue;
    for (std::size_t at = 0; at < valid.size(); ++at) {
      std::string text = valid;
      text[at] = static_cast<char>(byte);
      EXPECT_EQ(decode(text), std::nullopt) << "byte " << byte << " at " << at;
    }
  }
}

// The writer leaves the bits below the last byte zero, so only those texts are accepted.
TEST_P(Base64, LastSymbolMustHaveZeroUnusedBits) {
  for (std::size_t value = 0; value < 64; ++value) {
    SCOPED_TRACE(kAlphabet[value]);
    const std::string one_byte = std::string("Z") + kAlphabet[value] + "==";
    const std::string two_bytes = std::string("Zm") + kAlphabet[value] + "=";
    EXPECT_EQ(decode(one_byte).has_value(), value % 16 == 0);
    EXPECT_EQ(decode(two_bytes).has_value(), value % 4 == 0);
  }
  EXPECT_EQ(decode("Zg=="), bytes_of("f"));
  EXPECT_EQ(decode("Zm8="), bytes_of("fo"));
}

TEST_P(Base64, LargestStateChunk) {
  static_assert(encoded_size(4'194'304) == 5'592'408);
  std::vector<std::uint8_t> chunk(4'194'304);
  std::mt19937 random(11);
  for (auto& byte : chunk) byte = static_cast<std::uint8_t>(random());
  std::string text = encode(chunk);
  ASSERT_EQ(text.size(), 5'592'408u);
  EXPECT_EQ(decode(text), chunk);
  // One bad character anywhere, including deep inside and in the last full group, is found.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{1'000'003}, text.size() - 5, text.size() - 3}) {
    SCOPED_TRACE(at);
    const char kept = text[at];
    text[at] = '-';
    EXPECT_EQ(decode(text), std::nullopt);
    text[at] = kept;
  }
}

}  // namespace
}  // namespace orvane::base64
