#include "core/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <expected>
#include <limits>
#include <system_error>

namespace orvane::json {

Value::Value(double d) noexcept {
  if (std::isfinite(d)) data_ = d;
}

std::optional<double> Value::number() const noexcept {
  if (const auto* u = if_unsigned()) return static_cast<double>(*u);
  if (const auto* i = if_signed()) return static_cast<double>(*i);
  if (const auto* d = if_double()) return *d;
  return std::nullopt;
}

namespace {

// ---------------------------------------------------------------------------
// Word-at-a-time byte classification. Strings dominate large control blocks,
// so both the reader and the writer skip plain bytes eight at a time.

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// High bit set in every byte lane that holds `"`, `\` or a byte below 0x20
// (and, when `stop_non_ascii`, a byte of 0x80 or above). Borrows only run
// upwards from a flagged lane, so the lowest flagged lane is exact.
template <bool stop_non_ascii>
inline std::uint64_t special_lanes(std::uint64_t w) {
  const std::uint64_t quote = w ^ (ONES * '"');
  const std::uint64_t backslash = w ^ (ONES * '\\');
  const std::uint64_t hits = ((w - ONES * 0x20) | (quote - ONES) | (backslash - ONES)) & ~w;
  return (stop_non_ascii ? (hits | w) : hits) & HIGHS;
}

inline bool is_special(unsigned char c, bool stop_non_ascii) {
  return c == '"' || c == '\\' || c < 0x20 || (stop_non_ascii && c >= 0x80);
}

// First byte in [p, end) that is `"`, `\`, below 0x20 or (optionally) non-ASCII.
template <bool stop_non_ascii>
const char* find_special(const char* p, const char* end) {
  while (end - p >= 16) {
    const std::uint64_t a = special_lanes<stop_non_ascii>(load_word(p));
    const std::uint64_t b = special_lanes<stop_non_ascii>(load_word(p + 8));
    if ((a | b) != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return a != 0 ? p + std::countr_zero(a) / 8 : p + 8 + std::countr_zero(b) / 8;
      }
      break;  // Other byte orders finish with the byte loop below.
    }
    p += 16;
  }
  while (p != end && !is_special(static_cast<unsigned char>(*p), stop_non_ascii)) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence that starts at the non-ASCII byte
// `p`, or 0 if it is overlong, encodes a surrogate, exceeds U+10FFFF or is cut.
std::size_t utf8_sequence_length(const char* p, const char* end) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return static_cast<std::size_t>(end - p) > i && at(i) >= lo && at(i) <= hi;
  };
  const unsigned lead = at(0);
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal order of magnitude of a number literal that std::from_chars found
// out of range: positive means it overflowed, otherwise it underflowed to 0.
bool literal_overflows(std::string_view literal) {
  std::size_t i = literal.front() == '-' ? 1 : 0;
  std::int64_t magnitude = 0;
  bool seen_nonzero = false;
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    seen_nonzero = seen_nonzero || literal[i] != '0';
    if (seen_nonzero) ++magnitude;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
      if (seen_nonzero) continue;
      if (literal[i] != '0')
        seen_nonzero = true;
      else
        --magnitude;
    }
  }
  std::int64_t exponent = 0;
  if (i < literal.size()) {  // 'e' or 'E'; the exponent fits 32 bits here.
    ++i;
    const bool negative = literal[i] == '-';
    if (literal[i] == '-' || literal[i] == '+') ++i;
    for (; i < literal.size(); ++i) exponent = exponent * 10 + (literal[i] - '0');
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// ---------------------------------------------------------------------------
// Reader

// A fault and how many bytes had been consumed when it was found: the
// offending byte itself counts as consumed; at end of input it is the length.
struct Fault {
  const char* message;
  std::size_t consumed;
};

template <class T>
using Step = std::expected<T, Fault>;

constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

  Step<Value> document() {
    auto value = parse_value(0);
    if (!value) return value;
    skip_whitespace();
    if (cur_ != end_) return fail_at_next("trailing characters");
    return value;
  }

  std::string describe(const Fault& fault) const {
    const std::string_view seen(begin_, fault.consumed);
    const std::size_t last_lf = seen.rfind('\n');
    const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    const auto line = 1 + std::count(seen.begin(), seen.end(), '\n');
    return std::string(fault.message) + " at line " + std::to_string(line) + " column " +
           std::to_string(fault.consumed - line_start);
  }

 private:
  std::unexpected<Fault> fail_at_end(const char* message) const {
    return std::unexpected(Fault{message, static_cast<std::size_t>(end_ - begin_)});
  }
  // The fault is the byte at cur_ (which has not been consumed yet).
  std::unexpected<Fault> fail_at_next(const char* message) const {
    return std::unexpected(Fault{message, static_cast<std::size_t>(cur_ - begin_) + 1});
  }
  // The fault is the byte just before cur_.
  std::unexpected<Fault> fail_at_last(const char* message) const {
    return std::unexpected(Fault{message, static_cast<std::size_t>(cur_ - begin_)});
  }

  void skip_whitespace() {
    while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\t' || *cur_ == '\r')) {
      ++cur_;
    }
  }

  Step<Value> parse_value(std::size_t depth) {
    skip_whitespace();
    if (cur_ == end_) return fail_at_end(EOF_VALUE);
    switch (*cur_) {
      case 'n':
        return parse_literal("null", Value());
      case 't':
        return parse_literal("true", Value(true));
      case 'f':
        return parse_literal("false", Value(false));
      case '"': {
        ++cur_;
        std::string text;
        if (auto ok = parse_string(text); !ok) return std::unexpected(ok.error());
        return Value(std::move(text));
      }
      case '[':
        if (depth == MAX_NESTING) return fail_at_next("recursion limit exceeded");
        return parse_array(depth + 1);
      case '{':
        if (depth == MAX_NESTING) return fail_at_next("recursion limit exceeded");
        return parse_object(depth + 1);
      default:
        if (*cur_ == '-' || is_digit(*cur_)) return parse_number();
        return fail_at_next("expected value");
    }
  }

  Step<Value> parse_literal(std::string_view word, Value value) {
    ++cur_;  // The first letter chose the literal.
    for (char expected : word.substr(1)) {
      if (cur_ == end_) return fail_at_end(EOF_VALUE);
      if (*cur_++ != expected) return fail_at_last("expected ident");
    }
    return value;
  }

  // Elements gather on one scratch stack shared by every open array, so that each array is
  // allocated once at its final size instead of growing element by element.
  Step<Value> parse_array(std::size_t depth) {
    ++cur_;
    skip_whitespace();
    if (cur_ == end_) return fail_at_end(EOF_LIST);
    if (*cur_ == ']') {
      ++cur_;
      return Value(Array{});
    }
    const std::size_t first = scratch_.size();
    for (;;) {
      auto item = parse_value(depth);
      if (!item) return item;
      scratch_.push_back(*std::move(item));
      skip_whitespace();
      if (cur_ == end_) return fail_at_end(EOF_LIST);
      if (*cur_ == ']') break;
      if (*cur_ != ',') return fail_at_next("expected `,` or `]`");
      ++cur_;
      skip_whitespace();
      if (cur_ == end_) return fail_at_end(EOF_VALUE);
      if (*cur_ == ']') return fail_at_next("trailing comma");
    }
    ++cur_;
    const auto begin = scratch_.begin() + static_cast<std::ptrdiff_t>(first);
    Array items(std::make_move_iterator(begin), std::make_move_iterator(scratch_.end()));
    scratch_.erase(begin, scratch_.end());
    return Value(std::move(items));
  }

  Step<Value> parse_object(std::size_t depth) {
    ++cur_;
    Object members;
    skip_whitespace();
    if (cur_ == end_) return fail_at_end(EOF_OBJECT);
    if (*cur_ == '}') {
      ++cur_;
      return Value(std::move(members));
    }
    for (;;) {
      if (*cur_ != '"') return fail_at_next("key must be a string");
      ++cur_;
      std::string key;
      if (auto ok = parse_string(key); !ok) return std::unexpected(ok.error());
      skip_whitespace();
      if (cur_ == end_) return fail_at_end(EOF_OBJECT);
      if (*cur_ != ':') return fail_at_next("expected `:`");
      ++cur_;
      auto value = parse_value(depth);
      if (!value) return value;
      // Keys usually arrive sorted, which makes the end a good hint.
      members.insert_or_assign(members.end(), std::move(key), *std::move(value));
      skip_whitespace();
      if (cur_ == end_) return fail_at_end(EOF_OBJECT);
      if (*cur_ == '}') break;
      if (*cur_ != ',') return fail_at_next("expected `,` or `}`");
      ++cur_;
      skip_whitespace();
      if (cur_ == end_) return fail_at_end(EOF_VALUE);
      if (*cur_ == '}') return fail_at_next("trailing comma");
    }
    ++cur_;
    return Value(std::move(members));
  }

  // Called after the opening quote; leaves cur_ after the closing quote.
  Step<void> parse_string(std::string& out) {
    const char* run = cur_;
    bool malformed_utf8 = false;  // Reported only once the string is complete.
    for (;;) {
      cur_ = find_special<true>(cur_, end_);
      if (cur_ == end_) return fail_at_end(EOF_STRING);
      const auto c = static_cast<unsigned char>(*cur_);
      if (c == '"') {
        out.append(run, static_cast<std::size_t>(cur_ - run));
        ++cur_;
        if (malformed_utf8) return fail_at_last("invalid unicode code point");
        return {};
      }
      if (c == '\\') {
        out.append(run, static_cast<std::size_t>(cur_ - run));
        ++cur_;
        if (auto ok = parse_escape(out); !ok) return ok;
        run = cur_;
      } else if (c < 0x20) {
        return fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        const std::size_t length = utf8_sequence_length(cur_, end_);
        malformed_utf8 = malformed_utf8 || length == 0;
        cur_ += length == 0 ? 1 : length;
      }
    }
  }

  // Called after the backslash.
  Step<void> parse_escape(std::string& out) {
    if (cur_ == end_) return fail_at_end(EOF_STRING);
    switch (*cur_++) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail_at_last(INVALID_ESCAPE);
    }
    return {};
  }

  // Four hex digits; input that ends before all four counts as end of string.
  Step<std::uint32_t> parse_hex4() {
    if (end_ - cur_ < 4) {
      cur_ = end_;
      return fail_at_end(EOF_STRING);
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(*cur_++);
      if (digit < 0) return fail_at_last(INVALID_ESCAPE);
      n = n << 4 | static_cast<std::uint32_t>(digit);
    }
    return n;
  }

  // Called after "\u"; a leading surrogate must be followed by a trailing one.
  Step<void> parse_unicode_escape(std::string& out) {
    auto first = parse_hex4();
    if (!first) return std::unexpected(first.error());
    std::uint32_t cp = *first;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at_last(LONE_SURROGATE);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (cur_ == end_) return fail_at_end(EOF_STRING);
        if (*cur_++ != expected) return fail_at_last("unexpected end of hex escape");
      }
      auto second = parse_hex4();
      if (!second) return std::unexpected(second.error());
      if (*second < 0xDC00 || *second > 0xDFFF) return fail_at_last(LONE_SURROGATE);
      cp = 0x10000 + ((cp - 0xD800) << 10 | (*second - 0xDC00));
    }
    append_utf8(cp, out);
    return {};
  }

  void skip_digits() {
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
  }

  // The digits that must follow '.', 'e', 'e+' or 'e-'.
  Step<void> require_digit() {
    if (cur_ == end_) return fail_at_end(EOF_VALUE);
    if (!is_digit(*cur_)) return fail_at_next(INVALID_NUMBER);
    return {};
  }

  Step<Value> parse_number() {
    const char* start = cur_;
    const bool negative = *cur_ == '-';
    if (negative) ++cur_;
    if (cur_ == end_) return fail_at_end(EOF_VALUE);
    if (*cur_ == '0') {
      ++cur_;
      if (cur_ != end_ && is_digit(*cur_)) return fail_at_next(INVALID_NUMBER);
    } else if (is_digit(*cur_)) {
      skip_digits();
    } else {
      return fail_at_next(INVALID_NUMBER);
    }
    const char* integer_end = cur_;
    bool all_zero =
        std::all_of(negative ? start + 1 : start, integer_end, [](char c) { return c == '0'; });
    if (cur_ != end_ && *cur_ == '.') {
      ++cur_;
      if (auto ok = require_digit(); !ok) return std::unexpected(ok.error());
      const char* fraction = cur_;
      skip_digits();
      all_zero = all_zero && std::all_of(fraction, cur_, [](char c) { return c == '0'; });
    }
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) return parse_exponent(start, all_zero);
    if (cur_ == integer_end) return integer_value(start, negative);
    return double_value(start);
  }

  Step<Value> parse_exponent(const char* start, bool zero_mantissa) {
    ++cur_;
    bool negative_exponent = false;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) negative_exponent = *cur_++ == '-';
    if (auto ok = require_digit(); !ok) return std::unexpected(ok.error());
    std::int64_t exponent = 0;
    for (; cur_ != end_ && is_digit(*cur_); ++cur_) {
      exponent = exponent * 10 + (*cur_ - '0');
      if (exponent <= std::numeric_limits<std::int32_t>::max()) continue;
      // An exponent beyond 32 bits overflows (found at this digit) or is zero.
      ++cur_;
      if (!zero_mantissa && !negative_exponent) return fail_at_last("number out of range");
      skip_digits();
      return Value(*start == '-' ? -0.0 : 0.0);
    }
    return double_value(start);
  }

  Step<Value> integer_value(const char* start, bool negative) {
    const char* digits = negative ? start + 1 : start;
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(digits, cur_, magnitude);
    if (ec == std::errc() && ptr == cur_) {
      constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
      if (!negative) return Value(magnitude);
      if (magnitude == 0) return Value(-0.0);
      if (magnitude <= most_negative) return Value(static_cast<std::int64_t>(0 - magnitude));
    }
    return double_value(start);  // Out of 64-bit range: held as a double.
  }

  Step<Value> double_value(const char* start) {
    double d = 0;
    const auto [ptr, ec] = std::from_chars(start, cur_, d);
    if (ec == std::errc::result_out_of_range) {
      if (literal_overflows(std::string_view(start, cur_))) {
        return fail_at_last("number out of range");
      }
      d = *start == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != cur_ || !std::isfinite(d)) {
      return fail_at_last("number out of range");
    }
    return Value(d);
  }

  const char* begin_;
  const char* cur_;
  const char* end_;
  std::vector<Value> scratch_;
};

// ---------------------------------------------------------------------------
// Writer

void write_integer(auto n, std::string& out) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

// Lays out the shortest round-trip digits `digits` whose decimal point sits
// after `point` digits (negative: that many zeros lie between it and them).
void format_decimal(std::string_view digits, int point, std::string& out) {
  const int n = static_cast<int>(digits.size());
  if (n <= point && point <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - n), '0');
    out.append(".0");
  } else if (0 < point && point <= 16) {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(point)));
  } else if (-5 < point && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out += digits.front();
    if (n > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    write_integer(point - 1, out);
  }
}

void write_value(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Value::Kind::null:
      out.append("null");
      return;
    case Value::Kind::boolean:
      out.append(*value.if_bool() ? "true" : "false");
      return;
    case Value::Kind::unsigned_integer:
      write_integer(*value.if_unsigned(), out);
      return;
    case Value::Kind::signed_integer:
      write_integer(*value.if_signed(), out);
      return;
    case Value::Kind::floating:
      write_double(*value.if_double(), out);
      return;
    case Value::Kind::string:
      write_string(*value.if_string(), out);
      return;
    case Value::Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& item : *value.if_array()) {
        if (!first) out += ',';
        first = false;
        write_value(item, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : *value.if_object()) {
        if (!first) out += ',';
        first = false;
        write_string(key, out);
        out += ':';
        write_value(member, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Result<Value, std::string> parse(std::string_view text) {
  Reader reader(text);
  auto value = reader.document();
  if (!value) return std::unexpected(reader.describe(value.error()));
  return *std::move(value);
}

void write(const Value& value, std::string& out) { write_value(value, out); }

std::string to_string(const Value& value) {
  std::string out;
  out.reserve(128);
  write_value(value, out);
  return out;
}

void write_unsigned(std::uint64_t value, std::string& out) { write_integer(value, out); }

void write_key(std::string_view key, std::string& out) {
  out += '"';
  out += key;
  out += "\":";
}

void write_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");  // Values never hold these; keep the text valid anyway.
    return;
  }
  // Scientific form gives the shortest round-trip digits: "-d.ddde-XX".
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  char digits[20];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  int exponent = 0;
  const char* exp_begin = text.data() + e + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, text.data() + text.size(), exponent);
  format_decimal(std::string_view(digits, count), exponent + 1, out);
}

void write_string(std::string_view text, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Room for the unescaped text at once, still growing geometrically, and a little more for
  // what usually follows a long string (the closing members of a reply): without it the next
  // append doubles the capacity and copies the whole text once more.
  constexpr std::size_t TAIL_ROOM = 256;
  const std::size_t needed = out.size() + text.size() + 2;
  if (needed > out.capacity()) out.reserve(std::max(needed + TAIL_ROOM, 2 * out.capacity()));
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  for (;;) {
    const char* special = find_special<false>(p, end);
    out.append(p, static_cast<std::size_t>(special - p));
    if (special == end) break;
    const auto c = static_cast<unsigned char>(*special);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    p = special + 1;
  }
  out += '"';
}

}  // namespace orvane::json
