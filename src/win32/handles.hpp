// Owners of Win32 handles: one owner each, move-only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <utility>

namespace orvane {

// Releases `Traits::Handle` with `Traits::release` unless it equals `Traits::empty()`.
template <class Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Handle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != Traits::empty(); }
  Handle release() noexcept { return std::exchange(handle_, Traits::empty()); }
  void reset() noexcept {
    if (*this) Traits::release(release());
  }

 private:
  Handle handle_ = Traits::empty();
};

// A kernel handle whose empty value is null (a duplicate, a process, a thread, a job).
struct KernelTraits {
  using Handle = HANDLE;
  static Handle empty() noexcept { return nullptr; }
  static void release(Handle handle) noexcept { CloseHandle(handle); }
};

struct FileTraits {
  using Handle = HANDLE;
  static Handle empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void release(Handle handle) noexcept { CloseHandle(handle); }
};

// A file handle from CreateFileW, closed with CloseHandle.
using File = UniqueHandle<FileTraits>;
// Any other kernel handle, closed with CloseHandle.
using KernelHandle = UniqueHandle<KernelTraits>;

}  // namespace orvane
