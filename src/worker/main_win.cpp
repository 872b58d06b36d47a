// Process entry of the Windows worker.
#include "win32/monitor.hpp"
#include "worker/process_win.hpp"

int main() { orvane::end_worker_process(orvane::run_worker_process<orvane::SpinningSrwMonitor>()); }
