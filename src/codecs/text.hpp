// Lossy text conversions between the encodings the plug-in side meets: byte strings written by
// plug-ins, UTF-16 from the system, and the UTF-8 of JSON. Every ill-formed sequence becomes one
// U+FFFD (a maximal ill-formed subpart each), and decoding continues after it.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// UTF-8 bytes as valid UTF-8.
std::string to_valid_utf8(std::string_view bytes);

// A fixed-size text buffer filled by a plug-in: the bytes before the first zero byte (all of
// them when there is none), as valid UTF-8. Nothing is trimmed.
std::string text_from_buffer(std::string_view buffer);

// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// UTF-8 as UTF-16; ill-formed bytes become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace orvane
