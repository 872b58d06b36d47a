// A one-line progress bar on standard error for renders that take more than about a second.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvane::render {

// Shown only where a person watches: `fd` is a terminal and quiet was not asked for.
bool progress_wanted(int fd, bool quiet);

// "[##########----------]  50%  12.3x real time  0:07 left", 20 cells wide; a negative time
// left reads "-:--".
std::string progress_line(double fraction, double realtime_factor, double seconds_left);

class ProgressBar {
 public:
  using Clock = std::function<double()>;  // seconds on a monotonic clock
  using Sink = std::function<void(std::string_view)>;

  // Nothing starts showing before `show_after` seconds have passed; then the line is redrawn at
  // most ten times a second, each time after a carriage return.
  ProgressBar(bool enabled, std::uint32_t sample_rate, Sink sink, Clock clock,
              double show_after = 1.0);
  // Writes to standard error on the steady clock, when progress_wanted(2, quiet).
  static ProgressBar for_stderr(bool quiet, std::uint32_t sample_rate, double show_after = 1.0);

  // Shows an empty bar with what is being done before the first frame ("starting the worker"),
  // at once; the time the bar counts from starts again with the next update.
  void stage(std::string_view text);
  void update(std::uint64_t done_frames, std::uint64_t total_frames);
  // Draws the last state and ends the line, if anything was drawn.
  void finish();
  // Ends the line as it is, if anything was drawn.
  void end_line();

 private:
  void draw(double now);
  void show(std::string line);

  bool enabled_;
  std::uint32_t sample_rate_;
  Sink sink_;
  Clock clock_;
  double start_;
  double show_after_;
  bool restart_ = false;
  double last_draw_ = -1;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::size_t last_size_ = 0;
  bool drawn_ = false;
};

}  // namespace orvane::render
