#include "codecs/base64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#define ORVANE_HAVE_AVX2 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace orvane::base64 {
namespace {

// The tables below put bytes in memory order through whole-word stores.
static_assert(std::endian::native == std::endian::little);

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two symbols for each 12-bit value, first symbol in the low byte (the first in memory).
alignas(64) constexpr std::array<std::uint16_t, 4096> kSymbolPairs = [] {
  std::array<std::uint16_t, 4096> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto first = static_cast<unsigned char>(kAlphabet[i >> 6]);
    const auto second = static_cast<unsigned char>(kAlphabet[i & 63]);
    table[i] = static_cast<std::uint16_t>(first | (second << 8));
  }
  return table;
}();

std::uint64_t symbol_pair(std::uint64_t bits, int shift) noexcept {
  return kSymbolPairs[(bits >> shift) & 0xfff];
}

// Encodes whole 3-byte groups; returns the number of input bytes consumed. Six bytes at a time
// through one 8-byte load and one 8-byte store while eight input bytes remain readable.
std::size_t encode_groups(const std::uint8_t* in, std::size_t size, char* out) noexcept {
  std::size_t done = 0;
  for (; size - done >= 8; done += 6, out += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + done, 8);
    const std::uint64_t bits = std::byteswap(word);
    const std::uint64_t text = symbol_pair(bits, 52) | (symbol_pair(bits, 40) << 16) |
                               (symbol_pair(bits, 28) << 32) | (symbol_pair(bits, 16) << 48);
    std::memcpy(out, &text, 8);
  }
  for (; size - done >= 3; done += 3, out += 4) {
    const std::uint8_t* group = in + done;
    const std::uint32_t v = (std::uint32_t{group[0]} << 4) | (group[1] >> 4);
    const std::uint32_t w = ((std::uint32_t{group[1]} & 0x0f) << 8) | group[2];
    const std::uint16_t pairs[2] = {kSymbolPairs[v], kSymbolPairs[w]};
    std::memcpy(out, pairs, 4);
  }
  return done;
}

// The final one or two bytes, padded to a full group.
void encode_tail(const std::uint8_t* in, std::size_t size, char* out) noexcept {
  const std::uint32_t v =
      (std::uint32_t{in[0]} << 16) | (size == 2 ? std::uint32_t{in[1]} << 8 : 0);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = size == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

// Symbol value for each byte; kInvalid (a bit no symbol has) for everything outside the alphabet,
// "=" included, so a whole block can be checked with one OR.
constexpr std::uint8_t kInvalid = 0x80;
constexpr std::array<std::uint8_t, 256> kSymbolValue = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t v = 0; v < 64; ++v) table[static_cast<unsigned char>(kAlphabet[v])] = v;
  return table;
}();

// Groups decoded between two validity checks: an invalid text stops early, a valid one pays one
// branch per block.
constexpr std::size_t kGroupsPerCheck = 256;

std::uint32_t symbol(char c) noexcept { return kSymbolValue[static_cast<unsigned char>(c)]; }

// One table per position in a group: the symbol's six bits already placed where they land in
// the three decoded bytes (first byte lowest, as a little-endian store writes them), and bit 24
// set for a byte outside the alphabet.
using PlacedTable = std::array<std::uint32_t, 256>;
constexpr std::uint32_t kPlacedInvalid = 1u << 24;
constexpr PlacedTable placed_table(int position) {
  PlacedTable table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    const std::uint32_t v = kSymbolValue[c];
    const std::uint32_t big_endian = v << (18 - 6 * position);  // bytes 0,1,2 from high to low
    table[c] = v == kInvalid ? kPlacedInvalid : std::byteswap(big_endian) >> 8;
  }
  return table;
}
alignas(64) constexpr std::array<PlacedTable, 4> kPlaced = {placed_table(0), placed_table(1),
                                                            placed_table(2), placed_table(3)};

// The four characters of a group, first in the low byte.
inline std::uint32_t decode_group(const char* in) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(in);
  return kPlaced[0][s[0]] | kPlaced[1][s[1]] | kPlaced[2][s[2]] | kPlaced[3][s[3]];
}

// Decodes whole groups without padding; false if any byte is outside the alphabet. Two groups
// (six bytes) go out with one 8-byte store, whose two extra bytes land where the next group goes,
// so the final one or two groups are written three bytes at a time.
bool decode_groups(const char* in, std::size_t groups, std::uint8_t* out) noexcept {
  std::uint32_t invalid = 0;
  while (groups > 2) {
    const std::size_t pairs = std::min((groups - 1) / 2, kGroupsPerCheck / 2);
    for (std::size_t i = 0; i < pairs; ++i, in += 8, out += 6) {
      const std::uint32_t first = decode_group(in), second = decode_group(in + 4);
      invalid |= first | second;
      const std::uint64_t bytes = first | (std::uint64_t{second} << 24);
      std::memcpy(out, &bytes, 8);
    }
    if ((invalid & kPlacedInvalid) != 0) return false;
    groups -= 2 * pairs;
  }
  for (; groups > 0; --groups, in += 4, out += 3) {
    const std::uint32_t bytes = decode_group(in);
    invalid |= bytes;
    std::memcpy(out, &bytes, 3);
  }
  return (invalid & kPlacedInvalid) == 0;
}

// The last group, with `padding` (0, 1 or 2) final "=" that stand for no symbol. Refuses a
// symbol in a padded position and set bits that fall outside the decoded bytes.
bool decode_last_group(const char* in, std::size_t padding, std::uint8_t* out) noexcept {
  const std::uint32_t a = symbol(in[0]), b = symbol(in[1]);
  const std::uint32_t c = padding == 2 ? 0 : symbol(in[2]);
  const std::uint32_t d = padding >= 1 ? 0 : symbol(in[3]);
  if (((a | b | c | d) & kInvalid) != 0) return false;
  const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  if ((v & ((1u << (8 * padding)) - 1)) != 0) return false;
  for (std::size_t i = 0; i < 3 - padding; ++i)
    out[i] = static_cast<std::uint8_t>(v >> (16 - 8 * i));
  return true;
}

#if defined(ORVANE_HAVE_AVX2)

// The AVX2 engine works on 32 characters (eight groups, 24 bytes) at a time. Each character is
// split into its high and low nibble, and each nibble indexes a 16-entry table with vpshufb.
//
// Validity: each table entry is a set of bits, one bit per "rule"; a character is outside the
// alphabet exactly when its two entries share a bit. Bit 0: high nibble 2 allows only "+" and
// "/"; bit 1: high nibble 3 allows "0".."9"; bit 2: high nibbles 4 and 6 refuse low nibble 0
// ("@" and "`"); bit 3: high nibbles 5 and 7 refuse low nibbles 11..15; bit 4: every other high
// nibble (controls, ASCII 0x00..0x1f, and all bytes from 0x80) refuses every low nibble.
alignas(16) constexpr std::array<std::uint8_t, 16> kRuleByLow = {
    0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a};
alignas(16) constexpr std::array<std::uint8_t, 16> kRuleByHigh = {
    0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};

// Symbol value = character + offset, the offset chosen by the high nibble; "/" shares high
// nibble 2 with "+", so it moves to the unused slot 1.
alignas(16) constexpr std::array<std::uint8_t, 16> kOffsetBySlot = {
    0, 16, 19, 4, 256 - 65, 256 - 65, 256 - 71, 256 - 71, 0, 0, 0, 0, 0, 0, 0, 0};

constexpr bool decode_tables_match_alphabet() {
  for (int c = 0; c < 256; ++c) {
    const bool refused = (kRuleByLow[c & 15] & kRuleByHigh[c >> 4]) != 0;
    if (refused != (kSymbolValue[c] == kInvalid)) return false;
    const int slot = (c >> 4) - (c == '/' ? 1 : 0);
    if (!refused && ((c + kOffsetBySlot[slot]) & 0xff) != kSymbolValue[c]) return false;
  }
  return true;
}
static_assert(decode_tables_match_alphabet());

// Character = symbol value + offset. The slot is the value's excess over 51 (0 for letters,
// 1..10 for digits, 11 for "+", 12 for "/"), with 13 marking the upper-case letters.
alignas(16) constexpr std::array<std::uint8_t, 16> kAsciiOffset = {
    71,      256 - 4, 256 - 4, 256 - 4,  256 - 4,  256 - 4, 256 - 4, 256 - 4,
    256 - 4, 256 - 4, 256 - 4, 256 - 19, 256 - 16, 65,      0,       0};

constexpr bool encode_table_matches_alphabet() {
  for (int v = 0; v < 64; ++v) {
    const int slot = (v > 51 ? v - 51 : 0) | (v < 26 ? 13 : 0);
    if (((v + kAsciiOffset[slot]) & 0xff) != static_cast<unsigned char>(kAlphabet[v])) return false;
  }
  return true;
}
static_assert(encode_table_matches_alphabet());

bool detect_avx2() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool osxsave = (ecx & (1u << 27)) != 0, avx = (ecx & (1u << 28)) != 0;
  if (!osxsave || !avx) return false;
  // The OS must save and restore the XMM and YMM halves (XCR0 bits 1 and 2).
  unsigned xcr0 = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
  if ((xcr0 & 6u) != 6u) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 5)) != 0;
}

#define ORVANE_AVX2_TARGET __attribute__((target("avx2")))

// Always inlined: a 256-bit value passed between functions would go through the stack, which
// the Windows ABI aligns only to 16 bytes.
[[gnu::always_inline]] ORVANE_AVX2_TARGET inline __m256i broadcast(
    const std::array<std::uint8_t, 16>& table) noexcept {
  return _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(table.data())));
}

// Decodes whole groups eight at a time; returns the groups done (fewer than eight remain), or
// nullopt when a character outside the alphabet is found.
ORVANE_AVX2_TARGET std::optional<std::size_t> decode_blocks_avx2(const char* in, std::size_t groups,
                                                                 std::uint8_t* out) noexcept {
  const __m256i rule_by_low = broadcast(kRuleByLow), rule_by_high = broadcast(kRuleByHigh);
  const __m256i offset_by_slot = broadcast(kOffsetBySlot);
  const __m256i nibble = _mm256_set1_epi8(0x0f), slash = _mm256_set1_epi8('/');
  // Symbols a b c d -> words (a << 6 | b), (c << 6 | d) -> dword a << 18 | b << 12 | c << 6 | d.
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i merge_words = _mm256_set1_epi32(0x00011000);
  // The three low bytes of each dword, high first, 12 per lane; then the two lanes' 12 together.
  const __m256i pack_lane =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                       9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t done = 0;
  for (; groups - done >= 8; done += 8, in += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    const __m256i refused = _mm256_and_si256(_mm256_shuffle_epi8(rule_by_low, low),
                                             _mm256_shuffle_epi8(rule_by_high, high));
    if (!_mm256_testz_si256(refused, refused)) return std::nullopt;
    const __m256i slot = _mm256_add_epi8(high, _mm256_cmpeq_epi8(text, slash));
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(offset_by_slot, slot));
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(values, merge_pairs), merge_words);
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack_lane), pack_lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}

// Encodes 24 bytes at a time while 28 are readable (the second 16-byte load starts at byte 12);
// returns the bytes consumed, a multiple of 24.
ORVANE_AVX2_TARGET std::size_t encode_blocks_avx2(const std::uint8_t* in, std::size_t size,
                                                  char* out) noexcept {
  // Bytes s0 s1 s2 of each group -> dword bytes s1 s0 s2 s1: the low word holds s0:s1 and the
  // high word s1:s2, so each of the four 6-bit fields sits at a fixed place in one word.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                          2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Fields 1 and 3 (bits 10..15 of the low word, 6..11 of the high) go down to bytes 0 and 2 by
  // a high multiply; fields 2 and 4 (bits 4..9, 0..5) up to bytes 1 and 3 by a low multiply.
  const __m256i odd_fields = _mm256_set1_epi32(0x0fc0fc00),
                odd_shift = _mm256_set1_epi32(0x04000040);
  const __m256i even_fields = _mm256_set1_epi32(0x003f03f0);
  const __m256i even_shift = _mm256_set1_epi32(0x01000010);
  const __m256i last_letter = _mm256_set1_epi8(51), upper_end = _mm256_set1_epi8(26);
  const __m256i upper_slot = _mm256_set1_epi8(13);
  const __m256i ascii_offset = broadcast(kAsciiOffset);
  std::size_t done = 0;
  for (; size - done >= 28; done += 24, out += 32) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i groups = _mm256_shuffle_epi8(
        _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1), spread);
    const __m256i odd = _mm256_mulhi_epu16(_mm256_and_si256(groups, odd_fields), odd_shift);
    const __m256i even = _mm256_mullo_epi16(_mm256_and_si256(groups, even_fields), even_shift);
    const __m256i values = _mm256_or_si256(odd, even);
    const __m256i slot =
        _mm256_or_si256(_mm256_subs_epu8(values, last_letter),
                        _mm256_and_si256(_mm256_cmpgt_epi8(upper_end, values), upper_slot));
    const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(ascii_offset, slot));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
  }
  return done;
}

#else

bool detect_avx2() noexcept { return false; }
std::optional<std::size_t> decode_blocks_avx2(const char*, std::size_t, std::uint8_t*) noexcept {
  return 0;
}
std::size_t encode_blocks_avx2(const std::uint8_t*, std::size_t, char*) noexcept { return 0; }

#endif

bool use_avx2(Base64Engine engine) noexcept {
  return engine != Base64Engine::portable && avx2_available();
}

}  // namespace

bool avx2_available() noexcept {
  static const bool available = detect_avx2();
  return available;
}

void encode_append(const void* data, std::size_t size, std::string& out, Base64Engine engine) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  const std::size_t start = out.size();
  const std::size_t length = start + encoded_size(size);
  const bool avx2 = use_avx2(engine);
  // The callback's size argument is not used: GCC 12's libstdc++ passes the grown capacity there.
  out.resize_and_overwrite(length, [&](char* text, std::size_t) {
    std::size_t done = avx2 ? encode_blocks_avx2(in, size, text + start) : 0;
    done += encode_groups(in + done, size - done, text + start + done / 3 * 4);
    if (done < size) encode_tail(in + done, size - done, text + start + done / 3 * 4);
    return length;
  });
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Base64Engine engine) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};
  const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t full_groups = text.size() / 4 - 1;
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 - padding);
  std::size_t done = 0;
  if (use_avx2(engine)) {
    const std::optional<std::size_t> bulk =
        decode_blocks_avx2(text.data(), full_groups, bytes.data());
    if (!bulk) return std::nullopt;
    done = *bulk;
  }
  if (!decode_groups(text.data() + done * 4, full_groups - done, bytes.data() + done * 3)) {
    return std::nullopt;
  }
  if (!decode_last_group(text.data() + full_groups * 4, padding, bytes.data() + full_groups * 3)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace orvane::base64
