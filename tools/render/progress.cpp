#include "render/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace orvane::render {

namespace {

constexpr int CELLS = 20;
constexpr double REDRAW_SECONDS = 0.1;

// Minutes and seconds, hours when needed; a negative time is not known yet.
std::string clock_text(double seconds) {
  if (seconds < 0) return "-:--";
  const auto whole = static_cast<long long>(std::ceil(seconds));
  const long long hours = whole / 3600;
  const long long minutes = whole / 60 % 60;
  const long long rest = whole % 60;
  char text[32];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, rest);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", minutes, rest);
  }
  return text;
}

}  // namespace

bool progress_wanted(int fd, bool quiet) { return !quiet && isatty(fd) == 1; }

std::string progress_line(double fraction, double realtime_factor, double seconds_left) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int full = static_cast<int>(fraction * CELLS);
  std::string line = "[" + std::string(full, '#') + std::string(CELLS - full, '-') + "]";
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, " %3d%%  %.1fx real time  ",
                static_cast<int>(fraction * 100), realtime_factor);
  return line + numbers + clock_text(seconds_left) + " left";
}

ProgressBar::ProgressBar(bool enabled, std::uint32_t sample_rate, Sink sink, Clock clock,
                         double show_after)
    : enabled_(enabled),
      sample_rate_(sample_rate),
      sink_(std::move(sink)),
      clock_(std::move(clock)),
      start_(enabled_ ? clock_() : 0),
      show_after_(show_after) {}

ProgressBar ProgressBar::for_stderr(bool quiet, std::uint32_t sample_rate, double show_after) {
  return ProgressBar(
      progress_wanted(STDERR_FILENO, quiet), sample_rate,
      [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); },
      [] {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
      },
      show_after);
}

void ProgressBar::stage(std::string_view text) {
  if (!enabled_) return;
  show("[" + std::string(CELLS, '-') + "]   0%  " + std::string(text));
  restart_ = true;
}

void ProgressBar::end_line() {
  if (!drawn_) return;
  sink_("\n");
  drawn_ = false;
}

void ProgressBar::update(std::uint64_t done_frames, std::uint64_t total_frames) {
  if (!enabled_) return;
  done_ = done_frames;
  total_ = total_frames;
  const double now = clock_();
  if (restart_) {
    // The first frames after a stage: the rate counts from here, and shows at once.
    restart_ = false;
    start_ = now - 1e-3;
    draw(now);
    return;
  }
  if (now - start_ < show_after_ || now - last_draw_ < REDRAW_SECONDS) return;
  draw(now);
}

void ProgressBar::finish() {
  if (!drawn_) return;
  draw(clock_());
  sink_("\n");
  drawn_ = false;
}

void ProgressBar::draw(double now) {
  const double elapsed = std::max(now - start_, 1e-9);
  const double audio_seconds = static_cast<double>(done_) / sample_rate_;
  const double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1;
  const double left =
      done_ ? elapsed * static_cast<double>(total_ - done_) / static_cast<double>(done_) : -1;
  show(progress_line(fraction, audio_seconds / elapsed, left));
  last_draw_ = now;
}

void ProgressBar::show(std::string line) {
  // Covers what is left of a longer line drawn before.
  const std::size_t size = line.size();
  if (size < last_size_) line.append(last_size_ - size, ' ');
  last_size_ = size;
  sink_("\r" + line);
  drawn_ = true;
}

}  // namespace orvane::render
