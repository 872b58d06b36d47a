// The tail of a worker's standard error: appended to by the thread that drains the pipe, read
// from any thread. At most `limit` bytes are kept, the latest winning; the buffer is trimmed
// only once it holds twice that, so trimming costs little.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>

namespace orvane::host::detail {

class ErrorTail {
 public:
  void set_limit(std::size_t limit) { limit_ = std::max<std::size_t>(limit, 1); }

  void append(const char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    text_.append(data, size);
    if (text_.size() > 2 * limit_) text_.erase(0, text_.size() - limit_);
  }

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_.substr(text_.size() - std::min(text_.size(), limit_));
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::size_t limit_ = 1;
};

}  // namespace orvane::host::detail
