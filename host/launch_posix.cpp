// Launching on POSIX: the Windows worker runs through the Wine loader.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "host/launch.hpp"
#include "host/platform.hpp"

namespace orvane::host {
namespace {

constexpr char DEBIAN_LOADER[] = "/usr/lib/wine/wine64";

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "" : path;
  while (!dirs.empty()) {
    std::string_view dir = dirs.substr(0, dirs.find(':'));
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool has_drive_letter(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

namespace detail {

std::optional<std::filesystem::path> own_executable() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return self;
}

std::expected<std::vector<std::string>, Error> system_launcher() {
  if (auto found = find_on_path("wine64")) return std::vector{*found};
  if (::access(DEBIAN_LOADER, X_OK) == 0) return std::vector<std::string>{DEBIAN_LOADER};
  return std::unexpected(Error{.kind = ErrorKind::launch,
                               .message = "no Wine loader found: install wine64 or set "
                                          "ORVANE_VST2_LAUNCHER"});
}

}  // namespace detail

std::vector<std::pair<std::string, std::string>> launcher_environment() {
  std::vector<std::pair<std::string, std::string>> environment;
  if (const char* prefix = std::getenv("ORVANE_WINEPREFIX"); prefix && *prefix) {
    environment.emplace_back("WINEPREFIX", prefix);
  }
  if (std::getenv("WINEDEBUG") == nullptr) environment.emplace_back("WINEDEBUG", "-all");
  if (std::getenv("WINEDLLOVERRIDES") == nullptr) {
    environment.emplace_back("WINEDLLOVERRIDES", "mscoree,mshtml=");
  }
  return environment;
}

std::string windows_path(std::string_view path) {
  if (path.empty() || has_drive_letter(path) || path.starts_with('\\')) return std::string(path);
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  if (error) absolute = std::filesystem::path(path);
  std::string text = absolute.lexically_normal().string();
  std::ranges::replace(text, '/', '\\');
  return "Z:" + text;
}

}  // namespace orvane::host
