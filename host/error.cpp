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
  if (exit && kind != ErrorKind::refused) line += " (worker ended with " + exit->text() + ")";
  return line;
}

bool plugin_crashed(const Error& error) {
  return error.kind == ErrorKind::refused &&
         error.message.starts_with("VST2 plug-in crashed with exception 0x");
}

int exit_code(const Error& error) {
  switch (error.kind) {
    case ErrorKind::refused:
      return plugin_crashed(error) ? EXIT_ENDED : EXIT_FAILED;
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
