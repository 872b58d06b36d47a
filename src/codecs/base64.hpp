// Standard Base64 (RFC 4648 alphabet, "=" padding) for state chunks. The decoder accepts only
// the canonical text the encoder writes. Two engines give identical results: a portable
// table-driven one and an AVX2 one for the bulk of long inputs, compiled with a per-function
// target attribute and chosen at run time after a CPUID check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::base64 {

// `automatic` picks AVX2 when available; a request for `avx2` on a CPU without it runs the
// portable engine. Callers leave the default; tests name an engine to cover both.
enum class Base64Engine { automatic, portable, avx2 };

// True when the CPU reports AVX2 and the OS saves the YMM registers.
bool avx2_available() noexcept;

constexpr std::size_t encoded_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

// Appends the padded text of the bytes to `out`, growing it once.
void encode_append(const void* data, std::size_t size, std::string& out,
                   Base64Engine engine = Base64Engine::automatic);

// Strict decode: standard alphabet only, length a multiple of 4, "=" only as the one or two final
// characters exactly as the encoder pads, and the unused low bits of the last symbol zero. No
// white space, line breaks or URL-safe symbols. nullopt on any violation.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text,
                                                Base64Engine engine = Base64Engine::automatic);

}  // namespace orvane::base64
