// Fuzz target: whatever the reader accepts must write, read back to an equal
// value, and write again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = orvane::json::parse(text);
  if (!parsed) return 0;
  const std::string written = orvane::json::to_string(*parsed);
  auto reread = orvane::json::parse(written);
  if (!reread || !(*reread == *parsed)) std::abort();
  // Text comparison also catches a lost sign of zero.
  if (orvane::json::to_string(*reread) != written) std::abort();
  return 0;
}
