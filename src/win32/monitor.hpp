// The lock and condition behind the request channel on Windows: an SRW lock and a condition
// variable. Under Wine they wait on futexes inside the process; winpthreads' mutex and condition
// variable (behind std::mutex and std::condition_variable) wait on kernel objects, and every such
// wait and wake is a round trip to the Wine server.
#pragma once

#include <chrono>
#include <optional>

namespace orvane {

// Meets the channel's monitor contract (see core/channel.hpp).
class SrwMonitor {
 public:
  void lock() noexcept;
  void unlock() noexcept;
  bool wait(std::optional<std::chrono::nanoseconds> timeout) noexcept;
  void notify_all() noexcept;

 private:
  void* lock_ = nullptr;       // SRWLOCK_INIT
  void* condition_ = nullptr;  // CONDITION_VARIABLE_INIT
};

}  // namespace orvane
