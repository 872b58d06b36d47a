#include "session/base64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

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

}  // namespace

void encode_append(const void* data, std::size_t size, std::string& out) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  const std::size_t start = out.size();
  const std::size_t length = start + encoded_size(size);
  // The callback's size argument is not used: GCC 12's libstdc++ passes the grown capacity there.
  out.resize_and_overwrite(length, [&](char* text, std::size_t) {
    const std::size_t done = encode_groups(in, size, text + start);
    if (done < size) encode_tail(in + done, size - done, text + start + done / 3 * 4);
    return length;
  });
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};
  const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t full_groups = text.size() / 4 - 1;
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 - padding);
  if (!decode_groups(text.data(), full_groups, bytes.data())) return std::nullopt;
  if (!decode_last_group(text.data() + full_groups * 4, padding, bytes.data() + full_groups * 3)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace orvane::base64
