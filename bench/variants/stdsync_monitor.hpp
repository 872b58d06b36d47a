// The threaded echo on std::mutex and std::condition_variable.
#pragma once
#include "core/channel.hpp"
#define ECHO_MONITOR orvane::StdMonitor
