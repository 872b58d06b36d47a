// An X server of this program's own, for showing editors where no display is set.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace orvane::cli {

class Xvfb {
 public:
  // Starts Xvfb from PATH on a display number it picks itself; fails when there is no Xvfb or
  // it does not report a display within a few seconds.
  static std::expected<Xvfb, std::string> start();

  Xvfb(Xvfb&& other) noexcept;
  Xvfb& operator=(Xvfb&&) = delete;
  // Stops the server and waits for it.
  ~Xvfb();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}

  pid_t pid_;
  std::string display_;
};

}  // namespace orvane::cli
