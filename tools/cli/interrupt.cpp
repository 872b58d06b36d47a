#include "interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace orvane::cli {

namespace {

std::atomic<bool> requested = false;
std::atomic<int> received = 0;
std::atomic<OnInterrupt> interrupt_mode = OnInterrupt::exit_now;
// Slots of processes to end; 0 is free. Lock-free atomics, so the handler may read them.
std::array<std::atomic<pid_t>, 8> doomed{};

void write_text(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void on_signal(int signal) {
  const bool again = requested.exchange(true);
  received.store(signal);
  if (interrupt_mode.load() == OnInterrupt::wind_down && !again) return;
  for (auto& slot : doomed) {
    if (const pid_t pid = slot.load(); pid > 0) kill(pid, SIGTERM);
  }
  write_text(signal == SIGINT ? "\norvane-vst2: interrupted by SIGINT\n"
                              : "\norvane-vst2: interrupted by SIGTERM\n");
  _exit(128 + signal);
}

}  // namespace

void handle_interrupts(OnInterrupt mode) {
  interrupt_mode.store(mode);
  static const bool installed = [] {
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
  }();
  (void)installed;
}

const std::atomic<bool>& interrupt_requested() { return requested; }
int interrupt_signal() { return received.load(); }
std::string interrupt_name() { return interrupt_signal() == SIGINT ? "SIGINT" : "SIGTERM"; }
int interrupted_exit_code() { return 128 + (interrupt_signal() ? interrupt_signal() : SIGINT); }

void kill_on_interrupt(pid_t pid) {
  for (auto& slot : doomed) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
}

void forget_on_interrupt(pid_t pid) {
  for (auto& slot : doomed) {
    pid_t expected = pid;
    slot.compare_exchange_strong(expected, 0);
  }
}

}  // namespace orvane::cli
