#include <io.h>
#include <windows.h>

#include <algorithm>

#include "win32/protocol_output.hpp"
#include "win32/system_error.hpp"

namespace orvane {

std::expected<void, std::string> ProtocolOutput::write_all(const std::uint8_t* data,
                                                           std::size_t size) {
  if (before_write_ != nullptr) before_write_(before_write_context_);
  while (size > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_.get(), data, chunk, &written, nullptr)) {
      return std::unexpected(last_system_error_text());
    }
    if (written == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data += written;
    size -= written;
  }
  return {};
}

std::expected<std::unique_ptr<ProtocolOutput>, std::string> protocol_output() {
  HANDLE process = GetCurrentProcess();
  HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE raw = nullptr;
  if (!DuplicateHandle(process, standard_output, process, &raw, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(last_system_error_text());
  }
  KernelHandle duplicate(raw);  // closed on every failure below
  HANDLE standard_error = GetStdHandle(STD_ERROR_HANDLE);
  if (_dup2(2, 1) != 0) {
    return std::unexpected(std::string("Could not redirect the CRT stdout descriptor"));
  }
  if (!SetStdHandle(STD_OUTPUT_HANDLE, standard_error)) {
    return std::unexpected(last_system_error_text());
  }
  return std::make_unique<ProtocolOutput>(std::move(duplicate));
}

}  // namespace orvane
