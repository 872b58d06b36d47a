// What launching needs from the system it runs on; launch_posix.cpp and launch_win.cpp provide
// it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/error.hpp"

namespace orvane::host::detail {

// Paths held as UTF-8 text, on every system.
inline std::filesystem::path path_of(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
inline std::string text_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
inline bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The running program's own executable.
std::optional<std::filesystem::path> own_executable();

// The worker of the installed package a program was built against; empty in other programs.
std::string_view packaged_worker();

// The launcher placed before the worker when none is configured: the Wine loader on Linux,
// nothing on Windows.
std::expected<std::vector<std::string>, Error> system_launcher();

}  // namespace orvane::host::detail
