// What can go wrong when a host drives the worker, as one value type, and the exit codes that
// every tool built on this library uses for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::host {

enum class ErrorKind {
  launch,     // the worker could not be found or started
  refused,    // the worker answered with an error reply; it then stops (exit code 1) unless
              // the error is recovered
  crashed,    // the plug-in crashed inside the worker, which then ended
  timed_out,  // no reply before the deadline; the worker was killed
  ended,      // the worker's reply stream ended, or its input broke, before the reply came
  protocol,   // a reply broke the framing rules, had the wrong id or an unreadable result
  usage,      // the call was not valid at this point; nothing was sent and the plug-in is intact
};

// How the worker process ended: an exit code (its low 8 bits under Wine) or a signal.
struct Exit {
  std::optional<int> code = {};
  std::optional<int> signal = {};

  bool clean() const { return code == 0; }
  // "exit code 1", "signal 9".
  std::string text() const;
};

struct Error {
  ErrorKind kind = ErrorKind::usage;
  // The operation of the request concerned ("open", "process", ...); empty for launch failures.
  std::string op = {};
  // refused: the worker's error text exactly as sent; otherwise what went wrong.
  std::string message = {};
  // timed_out: the deadline that passed.
  std::chrono::milliseconds deadline{0};
  // How the worker ended, when that was seen (ended, refused, timed_out).
  std::optional<Exit> exit = {};
  // The tail of the worker's standard error (at most Options::error_output_limit bytes).
  std::string error_output = {};
  // refused: the worker went on after refusing, the plug-in is as it was and the Plugin stays
  // usable.
  bool recovered = false;

  // One line for people: "open refused: Expected a Windows VST2 DLL",
  // "process timed out after 20000 ms; worker killed", ...
  std::string text() const;
};

std::string_view kind_name(ErrorKind kind);

// Exit codes of the tools built on this library (the orvane-vst2 CLI among them):
//   0  success
//   1  the worker refused a request (its error text is printed), or the command failed
//   2  usage: a malformed command line, or a call the library refused before sending it
//   3  timed out: the worker did not answer in time and was killed
//   4  the worker ended abnormally (crash, signal, early exit) or broke the protocol
//   5  the worker could not be started (worker or Wine loader not found)
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_TIMED_OUT = 3;
inline constexpr int EXIT_ENDED = 4;
inline constexpr int EXIT_LAUNCH = 5;

int exit_code(const Error& error);

// A crash inside the plug-in (ErrorKind::crashed): the worker answered the request being
// handled with "VST2 plug-in crashed with exception 0x…" and stopped. Its exit code is
// EXIT_ENDED, like any other abnormal end.
bool plugin_crashed(const Error& error);

}  // namespace orvane::host
