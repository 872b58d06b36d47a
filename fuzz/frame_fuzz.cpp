// Fuzz target: any byte stream decodes into requests, the end of input or one error text,
// without reading past what the header announced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/framing.hpp"

namespace {

class FuzzSource final : public orvane::ByteSource {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::expected<std::size_t, std::string> read_some(std::uint8_t* out, std::size_t size) override {
    // Odd read sizes exercise the buffered reader's refill paths.
    std::size_t count = std::min({size, size_ - offset_, std::size_t{1} + offset_ % 97});
    if (count > 0) std::memcpy(out, data_ + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzSource source(data, size);
  orvane::BufferedReader reader(source);
  // Each payload read into the buffer of the one before, as the worker's reader reuses them.
  std::vector<std::uint8_t> spare;
  for (int frames = 0; frames < 64; ++frames) {
    orvane::ReaderMessage message = orvane::receive(reader, std::move(spare));
    auto* request = std::get_if<orvane::Request>(&message);
    if (request == nullptr) break;
    if (request->payload.size() > orvane::MAX_PAYLOAD_BYTES) std::abort();
    spare = orvane::reusable_payload(message);
  }
  return 0;
}
