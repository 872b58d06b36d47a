// What launching needs from the system it runs on; launch_posix.cpp and launch_win.cpp provide
// it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/error.hpp"

namespace orvane::host::detail {

// The running program's own executable.
std::optional<std::filesystem::path> own_executable();

// The launcher placed before the worker when none is configured: the Wine loader on Linux,
// nothing on Windows.
std::expected<std::vector<std::string>, Error> system_launcher();

}  // namespace orvane::host::detail
