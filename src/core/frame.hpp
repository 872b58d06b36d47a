// The frame on both pipes: an 8-byte header (control length, then payload length, each an
// unsigned 32-bit little-endian integer), the compact JSON control text, then the raw payload.
// Every side that reads or writes frames (the worker, the host library, tests, benchmarks)
// encodes and decodes the header here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane {

inline constexpr std::uint64_t PROTOCOL_VERSION = 1;

inline constexpr std::uint32_t MAX_CONTROL_BYTES = 8'388'608;
inline constexpr std::uint32_t MAX_PAYLOAD_BYTES = 1'048'576;
inline constexpr std::size_t FRAME_HEADER_BYTES = 8;

inline constexpr char SHORT_READ_TEXT[] = "failed to fill whole buffer";

inline std::uint16_t load_le16(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline std::uint32_t load_le32(const std::uint8_t* bytes) noexcept {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

inline void store_le32(std::uint8_t* bytes, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct FrameHeader {
  std::uint32_t control_bytes = 0;
  std::uint32_t payload_bytes = 0;

  // The limits a frame must keep in either direction: a control block of 1 to
  // MAX_CONTROL_BYTES bytes and a payload of at most MAX_PAYLOAD_BYTES.
  constexpr bool within_limits() const noexcept {
    return control_bytes >= 1 && control_bytes <= MAX_CONTROL_BYTES &&
           payload_bytes <= MAX_PAYLOAD_BYTES;
  }
};

using HeaderBytes = std::array<std::uint8_t, FRAME_HEADER_BYTES>;

inline HeaderBytes encode_header(FrameHeader header) noexcept {
  HeaderBytes bytes;
  store_le32(bytes.data(), header.control_bytes);
  store_le32(bytes.data() + 4, header.payload_bytes);
  return bytes;
}

inline FrameHeader decode_header(const std::uint8_t* bytes) noexcept {
  return FrameHeader{load_le32(bytes), load_le32(bytes + 4)};
}

}  // namespace orvane
