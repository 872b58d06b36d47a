// Fuzz target: whatever the reader accepts must write, read back to an equal
// value, and write again to the same text. A text read as a plain block's request without
// the reader must be one the reader reads as exactly that request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "core/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = orvane::json::parse(text);
  if (const auto plain = orvane::schema::PlainBlockText::parse(text)) {
    const orvane::json::Object* members = parsed ? parsed->if_object() : nullptr;
    if (members == nullptr || members->size() != 4) std::abort();
    const auto checked =
        orvane::check_request(orvane::Request{*members, {}, std::nullopt}, true);
    if (!checked || checked->id != plain->id || checked->operation != orvane::Operation::process) {
      std::abort();
    }
    const orvane::json::Value* frames = orvane::json::find(*members, "frames");
    if (frames == nullptr || frames->if_unsigned() == nullptr ||
        *frames->if_unsigned() != plain->frames) {
      std::abort();
    }
  }
  if (!parsed) return 0;
  const std::string written = orvane::json::to_string(*parsed);
  auto reread = orvane::json::parse(written);
  if (!reread || !(*reread == *parsed)) std::abort();
  // Text comparison also catches a lost sign of zero.
  if (orvane::json::to_string(*reread) != written) std::abort();
  return 0;
}
