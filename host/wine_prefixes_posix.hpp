// The Wine prefixes this library keeps beside the main one (display sessions, server sessions):
// the pieces they share. POSIX only, not installed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::host::detail {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs a program with `extra` over the inherited environment, its output discarded, in a
// process group of its own, and waits: the exit code, -1 when it could not run or was killed.
int run_quietly(std::vector<std::string> argv, const Environment& extra);

// Stops the Wine server of `prefix`, and every process in it.
void stop_wine_server(const std::string& prefix);

// A prefix beside the main one, held while `fd` (an flock on `<folder>/N.lock`) stays open.
struct Slot {
  int fd = -1;
  std::string prefix;  // <folder>/N
};

// The first free one of `slots` slots in `folder` (made when missing); nullopt when every one
// is held.
std::expected<std::optional<Slot>, std::string> take_slot(const std::filesystem::path& folder,
                                                          int slots);

// Creates `file` empty unless it exists: the marks that say a prefix is complete.
void touch(const std::filesystem::path& file);

// `environment` with WINEPREFIX and ORVANE_WINEPREFIX set to `prefix`, and `more` set too.
Environment in_prefix(Environment environment, const std::string& prefix,
                      const Environment& more = {});

}  // namespace orvane::host::detail
