// Failures are values: an operation returns its result or an error text.
#pragma once

#include <expected>
#include <string>

namespace orvane {

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace orvane
