#include "worker/crash_report.hpp"

#include <algorithm>

#include "core/frame.hpp"
#include "core/schema.hpp"

namespace orvane {
namespace {

std::atomic<bool> request_active{false};
std::atomic<std::uint64_t> request_id{0};
std::atomic<bool> request_session_held{false};

// Appends to a fixed buffer; what does not fit is dropped and remembered.
class Text {
 public:
  explicit Text(std::span<char> out) noexcept : out_(out) {}
  Text& operator<<(std::string_view piece) noexcept {
    const std::size_t room = out_.size() - used_;
    if (piece.size() > room) overflowed_ = true;
    const std::size_t taken = std::min(room, piece.size());
    std::copy_n(piece.data(), taken, out_.data() + used_);
    used_ += taken;
    return *this;
  }
  Text& decimal(std::uint64_t value) noexcept {
    char digits[20];
    std::size_t count = 0;
    do {
      digits[sizeof digits - ++count] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    return *this << std::string_view(digits + sizeof digits - count, count);
  }
  Text& hex8(std::uint32_t value) noexcept {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    char digits[8];
    for (int i = 7; i >= 0; --i, value >>= 4) digits[i] = DIGITS[value & 0xF];
    return *this << std::string_view(digits, 8);
  }
  std::size_t size() const noexcept { return used_; }
  bool overflowed() const noexcept { return overflowed_; }

 private:
  std::span<char> out_;
  std::size_t used_ = 0;
  bool overflowed_ = false;
};

}  // namespace

RequestInFlight::RequestInFlight(std::uint64_t id, bool session_held) noexcept {
  request_id.store(id, std::memory_order_relaxed);
  request_session_held.store(session_held, std::memory_order_relaxed);
  request_active.store(true, std::memory_order_relaxed);
}

RequestInFlight::~RequestInFlight() { request_active.store(false, std::memory_order_relaxed); }

RequestInFlight::State RequestInFlight::current() noexcept {
  return State{request_active.load(std::memory_order_relaxed), request_id.load(std::memory_order_relaxed),
               request_session_held.load(std::memory_order_relaxed)};
}

std::size_t format_crash_error(std::span<char> out, std::uint32_t code, std::string_view where) {
  Text text(out);
  text << schema::text::PLUGIN_CRASHED;
  text.hex8(code) << " in " << where;
  return text.size();
}

std::size_t format_crash_reply(std::span<char> out, std::string_view error, std::uint64_t id,
                               std::string_view diagnostics) {
  if (out.size() < FRAME_HEADER_BYTES) return 0;
  // Members in ascending key order, as every reply is written.
  Text text(out.subspan(FRAME_HEADER_BYTES));
  text << "{";
  if (!diagnostics.empty()) text << "\"diagnostics\":" << diagnostics << ",";
  text << "\"error\":\"" << error << "\",\"id\":";
  text.decimal(id) << ",\"ok\":false,\"version\":";
  text.decimal(PROTOCOL_VERSION) << "}";
  if (text.overflowed()) return 0;
  const HeaderBytes header = encode_header({static_cast<std::uint32_t>(text.size()), 0});
  std::copy(header.begin(), header.end(), out.data());
  return FRAME_HEADER_BYTES + text.size();
}

std::size_t format_stop_line(std::span<char> out, std::string_view error) {
  Text text(out);
  text << "Orvane VST2 worker: " << error << "\n";
  return text.size();
}

}  // namespace orvane
