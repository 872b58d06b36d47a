// UTF-8 text and the system's wide strings, both ways; ill-formed input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "codecs/text.hpp"

namespace orvane {

inline std::wstring to_wide(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

inline std::string from_wide(std::wstring_view text) {
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

}  // namespace orvane
