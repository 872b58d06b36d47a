// How the worker is started: which executable, through which launcher (the Wine loader on
// Linux), with which environment, and where a program finds them when it is not told.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane-vst2/core/result.hpp"
#include "orvane-vst2/host/error.hpp"

namespace orvane::host {

enum class ProcessGroup {
  inherit,      // the worker shares the controller's process group and session
  new_group,    // a process group of its own: Ctrl+C in a terminal reaches only the controller
  new_session,  // a session of its own (POSIX setsid; on Windows a new process group)
};

struct Launch {
  // Placed before the worker's path, e.g. {"/usr/bin/wine64"}; empty runs the worker itself
  // (on Windows). The first element is looked up on PATH when it has no slash.
  std::vector<std::string> launcher = {};
  // The worker executable, orvane-vst2-worker.exe, as a path of this system.
  std::string worker = {};
  // Added to the inherited environment, replacing inherited entries of the same name.
  std::vector<std::pair<std::string, std::string>> environment = {};
  ProcessGroup group = ProcessGroup::inherit;
};

// Finds the worker, the launcher and the environment they need when the caller names none:
// find_worker, find_launcher and launcher_environment together.
Result<Launch, Error> default_launch();

// Worker: $ORVANE_VST2_WORKER when set; else, relative to the calling program's own
// executable, `orvane-vst2-worker.exe` beside it, `../lib/orvane-vst2/orvane-vst2-worker.exe`
// (the installed layout: <prefix>/bin/program finds <prefix>/lib/orvane-vst2/) or
// `../windows/orvane-vst2-worker.exe` (the build tree: build/linux-release/ next to
// build/windows/); else, in a program built against an installed package with
// find_package(OrvaneVst2Host), that package's worker.
//
// Fails with ErrorKind::launch when none is found.
Result<std::string, Error> find_worker();

// Launcher (Linux): $ORVANE_VST2_LAUNCHER split on spaces when set; else wine64 on PATH; else
// Debian's loader /usr/lib/wine/wine64; ErrorKind::launch when none exists. On Windows the
// worker runs directly: empty unless $ORVANE_VST2_LAUNCHER is set.
Result<std::vector<std::string>, Error> find_launcher();

// Environment (Linux): WINEPREFIX from $ORVANE_WINEPREFIX when that is set; otherwise an
// inherited WINEPREFIX is used, and without either Wine uses its default prefix ~/.wine
// (creating it on first use, which takes several seconds). WINEDEBUG=-all and
// WINEDLLOVERRIDES=mscoree,mshtml= are added unless already set, so that Wine's own messages
// do not bury the worker's and a new prefix does not stop to offer Mono and Gecko. Empty on
// Windows.
std::vector<std::pair<std::string, std::string>> launcher_environment();

// The path the worker should be given for a plug-in file of this system. On Linux a Unix path
// becomes the form Wine's Z: drive gives it ("/tmp/a b/x.dll" is "Z:\tmp\a b\x.dll"; a
// relative path is made absolute first); a path that already has a drive letter or starts
// with a backslash is kept. On Windows the path is made absolute.
std::string windows_path(std::string_view path);

// A command given as one text (a setting or an option), split on spaces.
std::vector<std::string> split_command(std::string_view text);

}  // namespace orvane::host
