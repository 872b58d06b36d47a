#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include "host/server_session.hpp"
#include "host/wine_prefixes_posix.hpp"
#include "host/worker_process.hpp"

namespace orvane::host {

namespace fs = std::filesystem;

namespace {

// Light prefixes beside one main prefix: one per program that starts workers at once (a Dask
// worker each), and they cost little (links and the registry).
constexpr int SLOTS = 64;
// What a light prefix has of its own. Its server writes the registry files of the prefix it
// serves; .update-timestamp, matching the main prefix's, keeps Wine from updating the shared
// drive_c from a light prefix after an update of Wine.
constexpr const char* COPIED[] = {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"};
// Written once a light prefix is complete.
constexpr const char* COMPLETE = ".orvane-ready";

// A prefix Wine has set up and brought up to date.
bool set_up(const fs::path& prefix) {
  std::error_code error;
  return fs::is_regular_file(prefix / "system.reg", error) &&
         fs::is_regular_file(prefix / ".update-timestamp", error) &&
         fs::is_directory(prefix / "drive_c", error);
}

// Whether `copy` lacks what `source` has now (a file the main prefix lacks is not copied).
bool newer(const fs::path& source, const fs::path& copy) {
  std::error_code error;
  const auto made = fs::last_write_time(source, error);
  if (error) return false;
  const auto copied = fs::last_write_time(copy, error);
  return error || made > copied;
}

void link(const fs::path& at, const fs::path& target, std::error_code& error) {
  std::error_code missing;
  if (fs::read_symlink(at, missing) == target) return;
  fs::remove(at, missing);
  fs::create_symlink(target, at, error);
}

// Each drive link of the main prefix, with C: on the main prefix's drive_c through this
// prefix's own link to it; links the main prefix no longer has go.
void copy_drives(const fs::path& main, const fs::path& light, std::error_code& error) {
  const fs::path from = main / "dosdevices";
  const fs::path to = light / "dosdevices";
  fs::create_directories(to, error);
  std::set<fs::path> names;
  for (const auto& entry : fs::directory_iterator(from, error)) {
    if (error || !entry.is_symlink()) continue;
    const fs::path name = entry.path().filename();
    fs::path target = fs::read_symlink(entry.path(), error);
    if (error) return;
    if (name == "c:") {
      target = "../drive_c";
    } else if (target.is_relative()) {
      target = (from / target).lexically_normal();
    }
    link(to / name, target, error);
    if (error) return;
    names.insert(name);
  }
  if (error) return;
  std::vector<fs::path> gone;
  for (const auto& entry : fs::directory_iterator(to, error)) {
    if (!names.contains(entry.path().filename())) gone.push_back(entry.path());
  }
  for (const auto& path : gone) fs::remove(path, error);
}

// Makes or refreshes the light prefix `light` of `main`. The registry is copied again only
// when the main prefix's is newer, with no server running in `light`, whose registry would
// replace the copies when it ends.
std::string make_light(const fs::path& main, const fs::path& light) {
  std::error_code error;
  bool stale = !fs::exists(light / COMPLETE, error);
  for (const char* name : COPIED) stale = stale || newer(main / name, light / name);
  if (stale && fs::exists(light, error)) {
    detail::stop_wine_server(light.string());
    fs::remove(light / COMPLETE, error);
  }
  fs::create_directories(light, error);
  if (!error) link(light / "drive_c", main / "drive_c", error);
  if (!error) copy_drives(main, light, error);
  for (const char* name : COPIED) {
    if (!stale || error) break;
    if (!fs::exists(main / name, error)) continue;
    fs::copy_file(main / name, light / name, fs::copy_options::overwrite_existing, error);
    if (error) break;
    const auto written = fs::last_write_time(main / name, error);
    if (!error) fs::last_write_time(light / name, written, error);
  }
  if (!error && stale) detail::touch(light / COMPLETE);
  return error ? "make the Wine prefix " + light.string() + ": " + error.message() : "";
}

fs::path main_prefix_of(const Launch& launch) {
  for (const auto& [name, value] : launch.environment) {
    if (name == "WINEPREFIX" && !value.empty()) return value;
  }
  return main_wine_prefix();
}

}  // namespace

// A worker that waits for a request that never comes: while it runs, the prefix's server and
// Wine's services stay up for the session's workers.
struct ServerSession::Keeper {
  explicit Keeper(detail::WorkerProcess started) : process(std::move(started)) {}
  ~Keeper() {
    process.close_input();
    process.wait_exit(detail::Clock::now() + std::chrono::seconds(5));
  }

  detail::WorkerProcess process;
};

ServerSession ServerSession::start(const Launch& launch) {
  ServerSession session;
  std::error_code error;
  const fs::path main = fs::absolute(main_prefix_of(launch), error);
  session.environment_ = launch.environment;
  session.prefix_ = main.string();
  if (!set_up(main)) {
    session.reason_ = "the Wine prefix " + session.prefix_ + " is not set up yet";
    return session;
  }
  const fs::path folder = main / "orvane-servers";
  auto slot = detail::take_slot(folder, SLOTS);
  if (!slot || !*slot) {
    session.reason_ = !slot ? slot.error()
                            : "every one of the " + std::to_string(SLOTS) +
                                  " server sessions in " + folder.string() + " is in use";
    return session;
  }
  if (auto failed = make_light(main, (*slot)->prefix); !failed.empty()) {
    close((*slot)->fd);
    session.reason_ = std::move(failed);
    return session;
  }
  session.lock_fd_ = (*slot)->fd;
  session.prefix_ = std::move((*slot)->prefix);
  session.environment_ = detail::in_prefix(launch.environment, session.prefix_);
  Launch idle = launch;
  idle.environment = session.environment_;
  // Without it the first worker starts the server itself, a second or so later.
  if (auto process = detail::WorkerProcess::start(idle, 4096)) {
    session.keeper_ = std::make_unique<Keeper>(std::move(*process));
  }
  return session;
}

ServerSession::ServerSession(ServerSession&& other) noexcept
    : environment_(std::move(other.environment_)),
      prefix_(std::move(other.prefix_)),
      reason_(std::move(other.reason_)),
      keeper_(std::move(other.keeper_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

ServerSession::~ServerSession() {
  keeper_.reset();
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace orvane::host
