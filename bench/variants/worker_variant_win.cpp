// The worker with its request channel on the lock that WORKER_MONITOR names; everything else is
// the worker's own code.
#include "core/channel.hpp"
#include "win32/monitor.hpp"
#include "worker/process_win.hpp"

int main() { orvane::end_worker_process(orvane::run_worker_process<WORKER_MONITOR>()); }
