// libFuzzer target for the strict Base64 decoder: any text it accepts must be exactly the text
// the encoder writes for the decoded bytes, and any bytes must survive encode then decode. Both
// engines must agree on every input (where the CPU has AVX2): same verdict, same bytes, same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codecs/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base64 = orvane::base64;
  using base64::Base64Engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = base64::decode(text, Base64Engine::portable);
  if (base64::decode(text, Base64Engine::avx2) != decoded) std::abort();
  if (decoded) {
    std::string again;
    base64::encode_append(decoded->data(), decoded->size(), again);
    if (again != text) std::abort();
  }
  std::string encoded, encoded_avx2;
  base64::encode_append(data, size, encoded, Base64Engine::portable);
  base64::encode_append(data, size, encoded_avx2, Base64Engine::avx2);
  if (encoded_avx2 != encoded) std::abort();
  const auto round_trip = base64::decode(encoded, Base64Engine::avx2);
  if (!round_trip || std::string_view(reinterpret_cast<const char*>(round_trip->data()),
                                      round_trip->size()) != text) {
    std::abort();
  }
  return 0;
}
