#include "host/reply_scan.hpp"

#include <charconv>

#include "core/json.hpp"
#include "core/schema.hpp"

namespace orvane::host::detail {
namespace {

constexpr std::size_t NONE = std::string_view::npos;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_digits(std::string_view text, std::size_t at) {
  const std::size_t start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  return at > start ? at : NONE;
}

std::size_t skip_number(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '-') ++at;
  at = skip_digits(text, at);
  if (at != NONE && at < text.size() && text[at] == '.') at = skip_digits(text, at + 1);
  if (at != NONE && at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    at = skip_digits(text, at);
  }
  return at;
}

std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') return at + 1;
    if (static_cast<unsigned char>(c) < 0x20) return NONE;
    if (c == '\\') ++at;  // the escaped character; \uXXXX digits pass as plain characters
  }
  return NONE;
}

std::size_t skip_literal(std::string_view text, std::size_t at, std::string_view word) {
  return text.substr(at).starts_with(word) ? at + word.size() : NONE;
}

// The members or elements of an object or array starting at `at`.
std::size_t skip_container(std::string_view text, std::size_t at, std::size_t depth) {
  const bool object = text[at] == '{';
  const char close = object ? '}' : ']';
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == close) return at + 1;
  for (;;) {
    if (object) {
      if (at >= text.size() || text[at] != '"') return NONE;
      at = skip_space(text, skip_string(text, at));
      if (at >= text.size() || text[at] != ':') return NONE;
      ++at;
    }
    at = skip_value(text, at, depth + 1);
    if (at == NONE) return NONE;
    at = skip_space(text, at);
    if (at >= text.size()) return NONE;
    if (text[at] == close) return at + 1;
    if (text[at] != ',') return NONE;
    at = skip_space(text, at + 1);
  }
}

}  // namespace

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

std::size_t skip_value(std::string_view text, std::size_t at, std::size_t depth) {
  if (at == NONE) return NONE;
  at = skip_space(text, at);
  if (at >= text.size()) return NONE;
  switch (text[at]) {
    case '"':
      return skip_string(text, at);
    case '{':
    case '[':
      return depth >= json::MAX_NESTING ? NONE : skip_container(text, at, depth);
    case 't':
      return skip_literal(text, at, "true");
    case 'f':
      return skip_literal(text, at, "false");
    case 'n':
      return skip_literal(text, at, "null");
    default:
      return skip_number(text, at);
  }
}

std::optional<std::uint64_t> unsigned_of(std::string_view value) {
  if (value.empty() || !is_digit(value.front())) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

std::optional<double> number_of(std::string_view value) {
  if (value.empty() || !(is_digit(value.front()) || value.front() == '-')) return std::nullopt;
  if (skip_number(value, 0) != value.size()) return std::nullopt;
  double number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

std::optional<bool> bool_of(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

std::optional<ReplyEnvelope> scan_envelope(std::string_view control) {
  ReplyEnvelope envelope;
  const bool well_formed =
      for_each_member(control, [&](std::string_view key, std::string_view value) {
        if (key == schema::key::ID)
          envelope.id = value;
        else if (key == schema::key::OK)
          envelope.ok = value;
        else if (key == schema::key::VERSION)
          envelope.version = value;
        else if (key == schema::key::RESULT)
          envelope.result = value;
        else if (key == schema::key::ERROR_TEXT)
          envelope.error = value;
        else if (key == schema::key::RECOVERED)
          envelope.recovered = value;
      });
  if (!well_formed) return std::nullopt;
  return envelope;
}

}  // namespace orvane::host::detail
