#include "vst2/host_callback.hpp"

#include <cstring>
#include <type_traits>

#include "vst2/host_services.hpp"
#include "vst2/signals.hpp"

namespace orvane {

std::atomic<std::uint32_t> current_sample_rate{0};
std::atomic<std::uint32_t> current_block_size{0};
std::atomic<bool> identity_answers{false};

namespace {

// The plug-in hands a buffer of HOST_STRING_BYTES; the texts are shorter.
std::intptr_t answer_text(void* buffer, const char* text) noexcept {
  static_assert(sizeof HOST_PRODUCT <= vst2::HOST_STRING_BYTES);
  if (buffer == nullptr || !identity_answers.load(std::memory_order_relaxed)) return 0;
  std::memcpy(buffer, text, std::strlen(text) + 1);
  return 1;
}

}  // namespace

static_assert(std::is_convertible_v<decltype(&host_callback), vst2::HostCallback>);

std::intptr_t host_callback(vst2::Effect* effect, std::int32_t opcode, std::int32_t index,
                            std::intptr_t value, void* ptr, float opt) noexcept {
  // What a controller asked for at open (time, events, capabilities) is answered there.
  if (std::intptr_t answer = 0; answer_granted(effect, opcode, index, value, ptr, opt, answer)) {
    return answer;
  }
  switch (opcode) {
    case vst2::audioMasterVersion:
      return HOST_VST_VERSION;
    case vst2::audioMasterSizeWindow:
      return request_resize(static_cast<std::uint32_t>(index), value) ? 1 : 0;
    case vst2::audioMasterGetSampleRate:
      return current_sample_rate.load(std::memory_order_relaxed);
    case vst2::audioMasterGetBlockSize:
      return current_block_size.load(std::memory_order_relaxed);
    case vst2::audioMasterGetVendorString:
      return answer_text(ptr, HOST_VENDOR);
    case vst2::audioMasterGetProductString:
      return answer_text(ptr, HOST_PRODUCT);
    case vst2::audioMasterGetVendorVersion:
      return identity_answers.load(std::memory_order_relaxed) ? HOST_VENDOR_VERSION : 0;
    default:
      return 0;
  }
}

}  // namespace orvane
