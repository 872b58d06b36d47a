#include <io.h>
#include <windows.h>

#include <algorithm>

#include "win32/protocol_output.hpp"
#include "win32/system_error.hpp"

namespace orvane {

std::expected<void, std::string> ProtocolOutput::write_all(const std::uint8_t* data,
                                                           std::size_t size) {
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

StandardInput::StandardInput() noexcept : handle_(GetStdHandle(STD_INPUT_HANDLE)) {}

std::expected<std::size_t, std::string> StandardInput::read_some(std::uint8_t* data,
                                                                 std::size_t size) {
  if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return 0;
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    DWORD count = 0;
    if (ReadFile(handle_, data, chunk, &count, nullptr)) return count;
    DWORD error = GetLastError();
    // The controller closing its end is the end of the data, whatever the parent is.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_INVALID_HANDLE) return 0;
    if (error == ERROR_OPERATION_ABORTED) continue;
    return std::unexpected(system_error_text(error));
  }
}

}  // namespace orvane
