// Replaces the global allocation functions of the program that includes this header (from
// exactly one source file) with ones that count every call and every byte asked for, so that
// tests and benchmarks can tell how much a piece of code allocates.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace orvane::host::test_support {

inline std::atomic<std::uint64_t> g_allocations{0};
inline std::atomic<std::uint64_t> g_allocated_bytes{0};

inline void* counted_allocation(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace orvane::host::test_support

void* operator new(std::size_t size) {
  return orvane::host::test_support::counted_allocation(size);
}
void* operator new[](std::size_t size) {
  return orvane::host::test_support::counted_allocation(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
