// Reading reply control objects without building JSON values, so that a "process" reply costs
// no allocation: members are found as views of their JSON text, and only the few scalars the
// library needs are converted. Strings are left in their escaped form; callers parse a member's
// text with json::parse when they need its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::host::detail {

// The end of the well-formed JSON value that starts at `at` (after optional whitespace), or
// npos. At most json::MAX_NESTING levels of arrays and objects are accepted.
std::size_t skip_value(std::string_view text, std::size_t at, std::size_t depth = 0);
std::size_t skip_space(std::string_view text, std::size_t at);

// Calls `member(key, value)` for every member of the object that is all of `text`, the key as
// its raw text between the quotes and the value as its JSON text. False (after possibly some
// calls) when `text` is not exactly one well-formed object.
template <class F>
bool for_each_member(std::string_view text, F&& member) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return false;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') return skip_space(text, at + 1) == text.size();
  for (;;) {
    if (at >= text.size() || text[at] != '"') return false;
    const std::size_t key_end = skip_value(text, at);
    if (key_end == std::string_view::npos) return false;
    const std::string_view key = text.substr(at + 1, key_end - at - 2);
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return false;
    const std::size_t value_start = skip_space(text, at + 1);
    const std::size_t value_end = skip_value(text, value_start, 1);
    if (value_end == std::string_view::npos) return false;
    member(key, text.substr(value_start, value_end - value_start));
    at = skip_space(text, value_end);
    if (at >= text.size()) return false;
    if (text[at] == '}') return skip_space(text, at + 1) == text.size();
    if (text[at] != ',') return false;
    at = skip_space(text, at + 1);
  }
}

// A value's text read as an integer without sign, fraction or exponent.
std::optional<std::uint64_t> unsigned_of(std::string_view value);
// A value's text read as any number.
std::optional<double> number_of(std::string_view value);
std::optional<bool> bool_of(std::string_view value);

// The members of a reply envelope, as views into its control text.
struct ReplyEnvelope {
  std::string_view id;  // JSON text; empty when absent
  std::string_view ok;
  std::string_view version;
  std::string_view result;
  std::string_view error;
  std::string_view recovered;
};

// False when the control text is not one well-formed object.
std::optional<ReplyEnvelope> scan_envelope(std::string_view control);

}  // namespace orvane::host::detail
