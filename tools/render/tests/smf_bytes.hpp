// Builds Standard MIDI File bytes for crafted test fixtures.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace orvane::render::test {

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline std::string be32(std::uint32_t v) {
  return bytes({int(v >> 24), int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)});
}

// A variable-length quantity.
inline std::string vlq(std::uint32_t v) {
  std::string out(1, static_cast<char>(v & 0x7F));
  while (v >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7F)));
  return out;
}

inline std::string header(int format, int tracks, int division) {
  return "MThd" + be32(6) +
         bytes({format >> 8, format & 255, tracks >> 8, tracks & 255, division >> 8 & 255,
                division & 255});
}

inline std::string chunk(const std::string& type, const std::string& body) {
  return type + be32(static_cast<std::uint32_t>(body.size())) + body;
}

inline std::string track(const std::string& events) { return chunk("MTrk", events); }

// Meta events, without the delta time in front of them.
inline const std::string END_OF_TRACK = bytes({0xFF, 0x2F, 0x00});

inline std::string tempo(std::uint32_t microseconds) {
  return bytes({0xFF, 0x51, 0x03, int(microseconds >> 16), int(microseconds >> 8 & 255),
                int(microseconds & 255)});
}

}  // namespace orvane::render::test
