// The worker with a receiver that polls for 200 us before it sleeps.
#include "bench/variants/spinning_monitor.hpp"
#include "win32/monitor.hpp"
#include "worker/process_win.hpp"

int main() {
  orvane::end_worker_process(
      orvane::run_worker_process<orvane::bench::SpinningMonitor<orvane::SrwMonitor, 200>>());
}
