#include "host/wine_prefixes_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/display_session.hpp"

extern char** environ;

namespace orvane::host {

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string wine_server() {
  for (const char* candidate : {"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "wineserver";  // from PATH
}

}  // namespace

std::string main_wine_prefix() {
  if (auto prefix = setting("ORVANE_WINEPREFIX"); !prefix.empty()) return prefix;
  if (auto prefix = setting("WINEPREFIX"); !prefix.empty()) return prefix;
  return setting("HOME") + "/.wine";
}

namespace detail {

int run_quietly(std::vector<std::string> argv, const Environment& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& e : extra) replaced = replaced || e.first == name;
    if (!replaced) entries.push_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own: a Ctrl+C meant for this program does not cut the preparation short.
  // Signals this program blocks are not blocked there (a Wine server started here stays).
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop_wine_server(const std::string& prefix) {
  run_quietly({wine_server(), "-k"}, {{"WINEPREFIX", prefix}});
}

std::expected<std::optional<Slot>, std::string> take_slot(const std::filesystem::path& folder,
                                                          int slots) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("create " + folder.string() + ": " + error.message());
  for (int slot = 0; slot < slots; ++slot) {
    const auto lock = folder / (std::to_string(slot) + ".lock");
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected("open " + lock.string() + ": " + std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return Slot{.fd = fd, .prefix = (folder / std::to_string(slot)).string()};
    }
    close(fd);
  }
  return std::nullopt;
}

void touch(const std::filesystem::path& file) {
  if (const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); fd >= 0) close(fd);
}

Environment in_prefix(Environment environment, const std::string& prefix,
                      const Environment& more) {
  Environment set{{"WINEPREFIX", prefix}, {"ORVANE_WINEPREFIX", prefix}};
  set.insert(set.end(), more.begin(), more.end());
  for (const auto& [name, value] : set) {
    std::erase_if(environment, [&](const auto& e) { return e.first == name; });
    environment.emplace_back(name, value);
  }
  return environment;
}

}  // namespace detail

}  // namespace orvane::host
