// JSON values, reader and writer used by the wire protocol.
//
// The reader keeps three number representations (unsigned 64-bit, signed
// 64-bit for negative literals, double otherwise), keeps object members
// sorted by key bytes with later duplicates winning, refuses a 128th level
// of nesting, and reports errors as "<message> at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane-vst2/core/result.hpp"

namespace orvane::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// Arrays and objects nested deeper than this are refused by the reader.
inline constexpr std::size_t MAX_NESTING = 127;

class Value {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    string,
    array,
    object
  };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  Value(std::uint64_t u) noexcept : data_(u) {}
  Value(std::int64_t i) noexcept : data_(i) {}
  // A non-finite double becomes null: it can never reach the writer.
  Value(double d) noexcept;
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) noexcept : data_(std::move(a)) {}
  Value(Object o) noexcept : data_(std::move(o)) {}
  // Every other type must be converted explicitly, so that an `int` never
  // silently picks a number representation (or bool).
  template <class T>
  Value(T) = delete;

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }

  const bool* if_bool() const noexcept { return std::get_if<bool>(&data_); }
  const std::uint64_t* if_unsigned() const noexcept { return std::get_if<std::uint64_t>(&data_); }
  const std::int64_t* if_signed() const noexcept { return std::get_if<std::int64_t>(&data_); }
  const double* if_double() const noexcept { return std::get_if<double>(&data_); }
  // Any number representation converted to double (integers to the nearest double).
  std::optional<double> number() const noexcept;
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&data_); }
  std::string* if_string() noexcept { return std::get_if<std::string>(&data_); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&data_); }
  Array* if_array() noexcept { return std::get_if<Array>(&data_); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&data_); }
  Object* if_object() noexcept { return std::get_if<Object>(&data_); }

  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

// Member lookup; nullptr when absent.
inline const Value* find(const Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

// Parses exactly one JSON value surrounded by optional whitespace.
Result<Value, std::string> parse(std::string_view text);

// Appends the compact form of `value` to `out`.
void write(const Value& value, std::string& out);
std::string to_string(const Value& value);

// The pieces of the writer, for callers that build text directly.
void write_double(double value, std::string& out);
void write_unsigned(std::uint64_t value, std::string& out);
// A member's key and its colon, for a key that needs no escaping (the schema's own names).
void write_key(std::string_view key, std::string& out);
void write_string(std::string_view text, std::string& out);

}  // namespace orvane::json
