#include "host/launch.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "host/platform.hpp"

namespace orvane::host {
namespace {

namespace fs = std::filesystem;

constexpr char WORKER_NAME[] = "orvane-vst2-worker.exe";

// Beside the program, in the installed layout, in the build tree: in that order.
std::optional<fs::path> worker_near(const fs::path& program) {
  const fs::path dir = program.parent_path();
  for (const fs::path& candidate :
       {dir / WORKER_NAME, dir / ".." / "lib" / "orvane-vst2" / WORKER_NAME,
        dir / ".." / "windows" / WORKER_NAME}) {
    if (detail::is_file(candidate)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace

Result<std::string, Error> find_worker() {
  if (const char* configured = std::getenv("ORVANE_VST2_WORKER"); configured && *configured) {
    return configured;
  }
  if (auto self = detail::own_executable()) {
    if (auto near = worker_near(*self)) return detail::text_of(*near);
  }
  const std::string_view packaged = detail::packaged_worker();
  if (!packaged.empty() && detail::is_file(detail::path_of(packaged))) return std::string(packaged);
  return std::unexpected(Error{.kind = ErrorKind::launch,
                               .message = "no worker executable found; set ORVANE_VST2_WORKER "
                                          "or install orvane-vst2-worker.exe beside the program "
                                          "or in ../lib/orvane-vst2/"});
}

Result<std::vector<std::string>, Error> find_launcher() {
  if (const char* configured = std::getenv("ORVANE_VST2_LAUNCHER"); configured && *configured) {
    return split_command(configured);
  }
  return detail::system_launcher();
}

Result<Launch, Error> default_launch() {
  auto worker = find_worker();
  if (!worker) return std::unexpected(std::move(worker.error()));
  auto launcher = find_launcher();
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  return Launch{.launcher = std::move(*launcher),
                .worker = std::move(*worker),
                .environment = launcher_environment()};
}

std::vector<std::string> split_command(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    std::string_view word = text.substr(0, text.find(' '));
    if (!word.empty()) words.emplace_back(word);
    text.remove_prefix(std::min(text.size(), word.size() + 1));
  }
  return words;
}

}  // namespace orvane::host
