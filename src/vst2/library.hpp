// Owner of a loaded plug-in module. The handle is opaque here: whoever loads the module (the
// Windows loader, or a test that builds an effect in-process) says how it is released, so the
// code that drives the plug-in builds and runs on any platform.
#pragma once

#include <utility>

namespace orvane {

class Library {
 public:
  using Release = void (*)(void* handle) noexcept;

  Library() noexcept = default;
  Library(void* handle, Release release) noexcept : handle_(handle), release_(release) {}
  Library(Library&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), release_(other.release_) {}
  Library& operator=(Library&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
      release_ = other.release_;
    }
    return *this;
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() { reset(); }

  void* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  // Unloads the module now; nothing of it may run afterwards.
  void reset() noexcept {
    if (void* handle = std::exchange(handle_, nullptr); handle != nullptr && release_ != nullptr) {
      release_(handle);
    }
  }

 private:
  void* handle_ = nullptr;
  Release release_ = nullptr;
};

}  // namespace orvane
