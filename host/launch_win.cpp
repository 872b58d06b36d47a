// Launching on Windows: the worker runs directly.
#include <windows.h>

#include "codecs/text.hpp"
#include "host/launch.hpp"
#include "host/platform.hpp"

namespace orvane::host {
namespace {

std::wstring wide(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view text) {
  return utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace

namespace detail {

// No installed package on Windows: the worker sits beside the program.
std::string_view packaged_worker() { return {}; }

std::optional<std::filesystem::path> own_executable() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return std::nullopt;
    if (length < name.size()) {
      name.resize(length);
      return std::filesystem::path(name);
    }
    name.resize(2 * name.size());
  }
}

std::expected<std::vector<std::string>, Error> system_launcher() {
  return std::vector<std::string>{};
}

}  // namespace detail

std::vector<std::pair<std::string, std::string>> launcher_environment() { return {}; }

std::string windows_path(std::string_view path) {
  if (path.empty()) return {};
  const std::wstring given = wide(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return std::string(path);
    if (length < full.size()) {
      full.resize(length);
      return narrow(full);
    }
    full.resize(length);
  }
}

}  // namespace orvane::host
