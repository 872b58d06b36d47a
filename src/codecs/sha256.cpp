#include "codecs/sha256.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#define ORVANE_HAVE_SHA_NI 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace orvane {
namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Aligned so the SHA-NI engine can load four constants at a time.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store_be32(std::uint32_t v, std::uint8_t* p) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void expand_schedule(const std::uint8_t* block, std::uint32_t (&w)[64]) noexcept {
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
}

void compress_portable(std::uint32_t* state, const std::uint8_t* blocks,
                       std::size_t count) noexcept {
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t w[64];
    expand_schedule(blocks, w);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t big_s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
      const std::uint32_t t1 = h + big_s1 + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const std::uint32_t big_s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
      const std::uint32_t t2 = big_s0 + ((a & b) ^ (a & c) ^ (b & c));
      h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
  }
}

#ifdef ORVANE_HAVE_SHA_NI
#define ORVANE_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

bool detect_sha_ni() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return sse41 && ssse3 && (ebx & (1u << 29)) != 0;
}

// Four rounds: `abef` and `cdgh` hold the working variables in the order SHA256RNDS2 expects.
ORVANE_SHA_TARGET inline void sha_ni_rounds4(__m128i& abef, __m128i& cdgh, __m128i words,
                                             int group) noexcept {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group));
  const __m128i wk = _mm_add_epi32(words, k);
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// Next four schedule words from the previous sixteen (w16 oldest, w4 newest).
ORVANE_SHA_TARGET inline __m128i sha_ni_schedule(__m128i w16, __m128i w12, __m128i w8,
                                                 __m128i w4) noexcept {
  const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w16, w12), _mm_alignr_epi8(w4, w8, 4));
  return _mm_sha256msg2_epu32(partial, w4);
}

ORVANE_SHA_TARGET inline void sha_ni_block(__m128i& abef, __m128i& cdgh,
                                           const std::uint8_t* block) noexcept {
  const __m128i to_big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const auto* in = reinterpret_cast<const __m128i*>(block);
  __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), to_big_endian);
  __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), to_big_endian);
  __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), to_big_endian);
  __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), to_big_endian);
  const __m128i saved_abef = abef, saved_cdgh = cdgh;
  sha_ni_rounds4(abef, cdgh, w0, 0);
  sha_ni_rounds4(abef, cdgh, w1, 1);
  sha_ni_rounds4(abef, cdgh, w2, 2);
  sha_ni_rounds4(abef, cdgh, w3, 3);
  for (int group = 4; group < 16; group += 4) {
    w0 = sha_ni_schedule(w0, w1, w2, w3);
    sha_ni_rounds4(abef, cdgh, w0, group);
    w1 = sha_ni_schedule(w1, w2, w3, w0);
    sha_ni_rounds4(abef, cdgh, w1, group + 1);
    w2 = sha_ni_schedule(w2, w3, w0, w1);
    sha_ni_rounds4(abef, cdgh, w2, group + 2);
    w3 = sha_ni_schedule(w3, w0, w1, w2);
    sha_ni_rounds4(abef, cdgh, w3, group + 3);
  }
  abef = _mm_add_epi32(abef, saved_abef);
  cdgh = _mm_add_epi32(cdgh, saved_cdgh);
}

ORVANE_SHA_TARGET void compress_sha_ni(std::uint32_t* state, const std::uint8_t* blocks,
                                       std::size_t count) noexcept {
  auto* words = reinterpret_cast<__m128i*>(state);
  // Rearrange a..h into the ABEF / CDGH register pair and back afterwards (names list the
  // 32-bit lanes from high to low).
  const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(words), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(words + 1), 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; count > 0; --count, blocks += 64) sha_ni_block(abef, cdgh, blocks);
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(words, _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(words + 1, _mm_alignr_epi8(dchg, feba, 8));
}
#endif

}  // namespace

bool sha_ni_available() noexcept {
#ifdef ORVANE_HAVE_SHA_NI
  static const bool available = detect_sha_ni();
  return available;
#else
  return false;
#endif
}

Sha256::Sha256(Sha256Engine engine) noexcept
    : engine_(engine != Sha256Engine::portable && sha_ni_available() ? Sha256Engine::sha_ni
                                                                     : Sha256Engine::portable) {
  reset();
}

Sha256Engine Sha256::engine() const noexcept { return engine_; }

void Sha256::reset() noexcept {
  state_ = kInitialState;
  pending_size_ = 0;
  total_bytes_ = 0;
}

void Sha256::compress(const std::uint8_t* blocks, std::size_t count) noexcept {
#ifdef ORVANE_HAVE_SHA_NI
  if (engine_ == Sha256Engine::sha_ni) return compress_sha_ni(state_.data(), blocks, count);
#endif
  compress_portable(state_.data(), blocks, count);
}

void Sha256::update(const void* data, std::size_t size) noexcept {
  if (size == 0) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  total_bytes_ += size;
  if (pending_size_ > 0) {
    const std::size_t take = std::min(size, pending_.size() - pending_size_);
    std::memcpy(pending_.data() + pending_size_, bytes, take);
    pending_size_ += take, bytes += take, size -= take;
    if (pending_size_ < pending_.size()) return;
    compress(pending_.data(), 1);
    pending_size_ = 0;
  }
  const std::size_t whole = size / 64;
  if (whole > 0) compress(bytes, whole);
  pending_size_ = size % 64;
  std::memcpy(pending_.data(), bytes + whole * 64, pending_size_);
}

std::array<std::uint8_t, 32> Sha256::finish() noexcept {
  const std::uint64_t bit_length = total_bytes_ * 8;
  pending_[pending_size_++] = 0x80;
  if (pending_size_ > 56) {
    std::fill(pending_.begin() + pending_size_, pending_.end(), 0);
    compress(pending_.data(), 1);
    pending_size_ = 0;
  }
  std::fill(pending_.begin() + pending_size_, pending_.begin() + 56, 0);
  store_be32(static_cast<std::uint32_t>(bit_length >> 32), pending_.data() + 56);
  store_be32(static_cast<std::uint32_t>(bit_length), pending_.data() + 60);
  compress(pending_.data(), 1);
  std::array<std::uint8_t, 32> digest;
  for (int i = 0; i < 8; ++i) store_be32(state_[i], digest.data() + 4 * i);
  reset();
  return digest;
}

std::string to_lower_hex(const std::array<std::uint8_t, 32>& digest) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text(64, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace orvane
