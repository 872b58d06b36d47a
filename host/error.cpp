#include "host/error.hpp"

namespace orvane::host {

std::string Exit::text() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "an unknown way";
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::launch:
      return "launch failed";
    case ErrorKind::refused:
    // A crash arrives as the worker's answer to the request it happened in; its message says
    // it was a crash, and the kind tells it apart for programs.
    case ErrorKind::crashed:
      return "refused";
    case ErrorKind::timed_out:
      return "timed out";
    case ErrorKind::ended:
      return "worker ended";
    case ErrorKind::protocol:
      return "protocol fault";
    case ErrorKind::usage:
      return "not allowed";
  }
  return "failed";
}

std::string Error::text() const {
  std::string line =
      op.empty() ? std::string(kind_name(kind)) : op + " " + std::string(kind_name(kind));
  if (kind == ErrorKind::timed_out) {
    line += " after " + std::to_string(deadline.count()) + " ms; worker killed";
  }
  if (!message.empty()) line += ": " + message;
  if (exit && kind != ErrorKind::refused && kind != ErrorKind::crashed) {
    line += " (worker ended with " + exit->text() + ")";
  }
  return line;
}

bool plugin_crashed(const Error& error) { return error.kind == ErrorKind::crashed; }

int exit_code(const Error& error) {
  switch (error.kind) {
    case ErrorKind::refused:
      return EXIT_FAILED;
    case ErrorKind::crashed:
      return EXIT_ENDED;
    case ErrorKind::usage:
      return EXIT_USAGE;
    case ErrorKind::timed_out:
      return EXIT_TIMED_OUT;
    case ErrorKind::ended:
    case ErrorKind::protocol:
      return EXIT_ENDED;
    case ErrorKind::launch:
      return EXIT_LAUNCH;
  }
  return EXIT_FAILED;
}

}  // namespace orvane::host
