// The private handle on which replies leave the worker, and the redirection that keeps
// everything else the process prints to standard output away from it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/framing.hpp"
#include "win32/handles.hpp"

namespace orvane {

// Owns the duplicate of the standard output handle the process was started with.
class ProtocolOutput final : public ByteSink {
 public:
  explicit ProtocolOutput(KernelHandle handle) noexcept : handle_(std::move(handle)) {}

  std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size) override;
  // Called on the writing thread before each write; none when empty.
  void set_before_write(void (*hook)(void*) noexcept, void* context) noexcept {
    before_write_ = hook;
    before_write_context_ = context;
  }
  // From here the controller sees the end of the reply stream.
  void close() noexcept { handle_.reset(); }
  // For the crash handler, which writes a last reply without the writer.
  HANDLE native_handle() const noexcept { return handle_.get(); }

 private:
  KernelHandle handle_;
  void (*before_write_)(void*) noexcept = nullptr;
  void* before_write_context_ = nullptr;
};

// Keeps a private duplicate of standard output for replies and points the C runtime's
// descriptor 1 and the process's standard output handle at standard error.
std::expected<std::unique_ptr<ProtocolOutput>, std::string> protocol_output();

}  // namespace orvane
