#include <windows.h>

#include <algorithm>

#include "win32/standard_input.hpp"
#include "win32/system_error.hpp"

namespace orvane {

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
