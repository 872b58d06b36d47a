// Editors where there may be no display (Linux): an X server of this process's own, and a Wine
// session whose desktop has a display. A host that shows a plug-in's editor starts a
// DisplaySession and adds its environment() to Launch::environment of the plug-in it opens.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane-vst2/core/result.hpp"

namespace orvane::host {

class Xvfb {
 public:
  // Starts Xvfb from PATH on a display number it picks itself; fails when there is no Xvfb or
  // it does not report a display within a few seconds. `on_started` gets the server's process
  // as soon as it runs.
  static Result<Xvfb, std::string> start(const std::function<void(pid_t)>& on_started = {});

  Xvfb(Xvfb&& other) noexcept;
  Xvfb& operator=(Xvfb&&) = delete;
  // Stops the server and waits for it.
  ~Xvfb();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}

  pid_t pid_;
  std::string display_;
};

// A Wine session whose desktop has a display, for showing editors on a machine that may have
// none. Wine ties the display to the session, not to the process: the first process of a prefix
// starts the Wine server and its desktop, and every later process of that prefix uses that
// desktop while the server lives. A worker started with DISPLAY set, in a prefix whose server a
// display-less process (a render, an earlier test) started, still cannot create a window. So
// editors get a prefix of their own, kept beside the main one and locked while in use, whose
// server is stopped before and after, so that it is always started on this session's display.
class DisplaySession {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

 public:
  // On `display` (":0"), else on an Xvfb of its own. `launcher` runs the worker (it prepares
  // the prefix; a new one takes several seconds the first time). With `wait`, a session in use
  // elsewhere is waited for (up to `wait_seconds`) rather than another prefix made.
  // `on_server` gets the Xvfb's process as soon as it runs, seconds before the session is
  // ready, so that a program a signal may end meanwhile can stop it on its way out.
  enum class Busy { take_another, wait };
  static Result<DisplaySession, std::string> start(
      std::optional<std::string> display, const std::vector<std::string>& launcher,
      const Environment& environment, Busy busy = Busy::take_another, double wait_seconds = 120,
      const std::function<void(pid_t)>& on_server = {});

  DisplaySession(DisplaySession&& other) noexcept;
  DisplaySession& operator=(DisplaySession&&) = delete;
  // Stops the session's Wine server, then the X server, and lets go of the prefix.
  ~DisplaySession();

  // DISPLAY and the prefix, for the editor's workers.
  const Environment& environment() const { return environment_; }
  const std::string& display() const { return display_; }
  // The X server's process, when the session started one (-1 otherwise).
  pid_t xvfb_pid() const { return xvfb_ ? xvfb_->pid() : -1; }

 private:
  DisplaySession() = default;
  void stop_wine_server() const;

  std::optional<Xvfb> xvfb_;
  std::string display_;
  std::string prefix_;
  Environment environment_;
  int lock_fd_ = -1;
};

// The prefix the worker would use: $ORVANE_WINEPREFIX, else $WINEPREFIX, else ~/.wine.
std::string main_wine_prefix();

}  // namespace orvane::host
