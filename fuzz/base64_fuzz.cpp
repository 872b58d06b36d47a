// libFuzzer target for the strict Base64 decoder: any text it accepts must be exactly the text
// the encoder writes for the decoded bytes, and any bytes must survive encode then decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base64 = orvane::base64;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = base64::decode(text)) {
    std::string again;
    base64::encode_append(decoded->data(), decoded->size(), again);
    if (again != text) std::abort();
  }
  std::string encoded;
  base64::encode_append(data, size, encoded);
  const auto round_trip = base64::decode(encoded);
  if (!round_trip || std::string_view(reinterpret_cast<const char*>(round_trip->data()),
                                      round_trip->size()) != text) {
    std::abort();
  }
  return 0;
}
