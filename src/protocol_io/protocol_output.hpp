// The private handle on which replies leave the worker, and the redirection that keeps
// everything else the process prints to standard output away from it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "main/framing.hpp"

namespace orvane {

// Owns the duplicate of the standard output handle the process was started with.
class ProtocolOutput final : public ByteSink {
 public:
  explicit ProtocolOutput(void* handle) noexcept : handle_(handle) {}
  ~ProtocolOutput() override;
  ProtocolOutput(const ProtocolOutput&) = delete;
  ProtocolOutput& operator=(const ProtocolOutput&) = delete;

  std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size) override;
  void close() noexcept;

 private:
  void* handle_;
};

// Keeps a private duplicate of standard output for replies and points the C runtime's
// descriptor 1 and the process's standard output handle at standard error.
std::expected<std::unique_ptr<ProtocolOutput>, std::string> protocol_output();

// Reads the process's standard input handle; a broken pipe or a missing handle is the end.
class StandardInput final : public ByteSource {
 public:
  StandardInput() noexcept;
  std::expected<std::size_t, std::string> read_some(std::uint8_t* data, std::size_t size) override;

 private:
  void* handle_;
};

}  // namespace orvane
