// The process's standard input, from which the reader thread takes request frames.
#pragma once

#include <expected>
#include <string>

#include "core/framing.hpp"

namespace orvane {

// Reads the process's standard input handle; a broken pipe or a missing handle is the end.
class StandardInput final : public ByteSource {
 public:
  StandardInput() noexcept;
  std::expected<std::size_t, std::string> read_some(std::uint8_t* data, std::size_t size) override;

 private:
  void* handle_;
};

}  // namespace orvane
