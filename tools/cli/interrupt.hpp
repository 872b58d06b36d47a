// Ctrl+C and SIGTERM. A command that can wind down (render) watches interrupt_requested() and
// cleans up on its own; for the others, and on a second signal, the handler ends what was
// registered here (an X server, a temporary file) and exits at once. Either way the exit code
// is 128 plus the signal (130 for SIGINT, 143 for SIGTERM).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

namespace orvane::cli {

enum class OnInterrupt { wind_down, exit_now };

// Installs the handlers for SIGINT and SIGTERM (once; later calls change the mode).
void handle_interrupts(OnInterrupt mode);

const std::atomic<bool>& interrupt_requested();
// The signal received, 0 when none.
int interrupt_signal();
// "SIGINT" or "SIGTERM".
std::string interrupt_name();
int interrupted_exit_code();

// Processes the handler sends SIGTERM to before it exits at once (up to a few). Unregister a
// process once it was reaped.
void kill_on_interrupt(pid_t pid);
void forget_on_interrupt(pid_t pid);

}  // namespace orvane::cli
