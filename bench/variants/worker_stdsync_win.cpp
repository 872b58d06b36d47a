// The worker with its request channel on std::mutex and std::condition_variable (through the
// Wine server under Wine), as it was before the SRW lock.
#include "core/channel.hpp"
#include "worker/process_win.hpp"

int main() { orvane::end_worker_process(orvane::run_worker_process<orvane::StdMonitor>()); }
