// A Wine session whose desktop has a display, for showing editors on a machine that may have
// none. Wine ties the display to the session, not to the process: the first process of a prefix
// starts the Wine server and its desktop, and every later process of that prefix uses that
// desktop while the server lives. A worker started with DISPLAY set, in a prefix whose server a
// display-less process (a render, an earlier test) started, still cannot create a window. So
// editors get a prefix of their own, kept beside the main one and locked while in use, whose
// server is stopped before and after, so that it is always started on this session's display.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "xvfb.hpp"

namespace orvane::cli {

class DisplaySession {
 public:
  // On `display` (":0"), else on an Xvfb of its own. `launcher` runs the worker (it prepares
  // the prefix; a new one takes several seconds the first time). With `wait`, a session in use
  // elsewhere is waited for (up to `wait_seconds`) rather than another prefix made.
  enum class Busy { take_another, wait };
  static std::expected<DisplaySession, std::string> start(std::optional<std::string> display,
                                                          const std::vector<std::string>& launcher,
                                                          const Environment& environment,
                                                          Busy busy = Busy::take_another,
                                                          double wait_seconds = 120);

  DisplaySession(DisplaySession&& other) noexcept;
  DisplaySession& operator=(DisplaySession&&) = delete;
  // Stops the session's Wine server, then the X server, and lets go of the prefix.
  ~DisplaySession();

  // DISPLAY and the prefix, for the editor's workers.
  const Environment& environment() const { return environment_; }
  const std::string& display() const { return display_; }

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

}  // namespace orvane::cli
