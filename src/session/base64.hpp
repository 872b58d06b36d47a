// Standard Base64 (RFC 4648 alphabet, "=" padding) for state chunks. The decoder accepts only
// the canonical text the encoder writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::base64 {

constexpr std::size_t encoded_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

// Appends the padded text of the bytes to `out`, growing it once.
void encode_append(const void* data, std::size_t size, std::string& out);

// Strict decode: standard alphabet only, length a multiple of 4, "=" only as the one or two final
// characters exactly as the encoder pads, and the unused low bits of the last symbol zero. No
// white space, line breaks or URL-safe symbols. nullopt on any violation.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace orvane::base64
