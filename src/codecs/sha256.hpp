// SHA-256 digest with two block engines: a portable one and one that uses the x86-64 SHA
// extensions (SHA-NI). The SHA-NI engine is compiled with a per-function target attribute and
// chosen at run time after a CPUID check, so the program still runs on CPUs without it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {

enum class Sha256Engine { automatic, portable, sha_ni };

// True when the CPU reports SHA, SSE4.1 and SSSE3 (the instructions the SHA-NI engine uses).
bool sha_ni_available() noexcept;

// Incremental SHA-256. Whole 64-byte blocks are compressed straight from the caller's buffer;
// only a trailing partial block is copied into the object.
class Sha256 {
 public:
  // `automatic` picks SHA-NI when available. A request for `sha_ni` on a CPU without it falls
  // back to the portable engine; `engine()` reports the one that runs.
  explicit Sha256(Sha256Engine engine = Sha256Engine::automatic) noexcept;

  // Either `portable` or `sha_ni`, never `automatic`.
  Sha256Engine engine() const noexcept;

  void update(const void* data, std::size_t size) noexcept;

  // Returns the digest of everything fed so far and resets the object to an empty message
  // (same engine), so one object can hash several messages in turn.
  std::array<std::uint8_t, 32> finish() noexcept;

 private:
  void compress(const std::uint8_t* blocks, std::size_t count) noexcept;
  void reset() noexcept;

  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_bytes_ = 0;
  Sha256Engine engine_;
};

// 64 lower-case hexadecimal characters, most significant nibble of each byte first.
std::string to_lower_hex(const std::array<std::uint8_t, 32>& digest);

}  // namespace orvane
