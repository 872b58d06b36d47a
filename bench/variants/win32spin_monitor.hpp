// The threaded echo on the worker's lock, polling 200 us before it sleeps.
#pragma once
#include "bench/variants/spinning_monitor.hpp"
#include "win32/monitor.hpp"
#define ECHO_MONITOR orvane::bench::SpinningMonitor<orvane::SrwMonitor, 200>
