#include <windows.h>

#include <algorithm>
#include <chrono>

#include "win32/monitor.hpp"

namespace orvane {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

PSRWLOCK as_lock(void*& word) { return reinterpret_cast<PSRWLOCK>(&word); }
PCONDITION_VARIABLE as_condition(void*& word) {
  return reinterpret_cast<PCONDITION_VARIABLE>(&word);
}

// Whole milliseconds, rounded up so that a short wait never becomes a busy poll.
DWORD milliseconds(std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
}

}  // namespace

void SrwMonitor::lock() noexcept { AcquireSRWLockExclusive(as_lock(lock_)); }

void SrwMonitor::unlock() noexcept { ReleaseSRWLockExclusive(as_lock(lock_)); }

bool SrwMonitor::wait(std::optional<std::chrono::nanoseconds> timeout) noexcept {
  const DWORD limit = timeout ? milliseconds(*timeout) : INFINITE;
  return SleepConditionVariableSRW(as_condition(condition_), as_lock(lock_), limit, 0) != FALSE;
}

void SrwMonitor::notify_all() noexcept { WakeAllConditionVariable(as_condition(condition_)); }

}  // namespace orvane
