// What the worker says when plug-in code crashes, built without the heap: the crash handler runs
// where the heap may be damaged, so every text here is formatted into a caller's fixed buffer
// from values the loop set aside before it called into the plug-in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane {

// The request whose handling is under way, for a crash reply. The loop marks a request once its
// "id" has passed its check and clears the mark when the reply has been written; in between the
// crash handler on the main thread answers that request. Two relaxed stores per request.
class RequestInFlight {
 public:
  RequestInFlight(std::uint64_t id, bool session_held) noexcept;
  ~RequestInFlight();
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;

  struct State {
    bool active;
    std::uint64_t id;
    bool session_held;  // the reply then carries "diagnostics"
  };
  // The mark as the handler sees it.
  static State current() noexcept;
};

// Room for every text below with the longest id and call name.
inline constexpr std::size_t CRASH_TEXT_BYTES = 512;

// "VST2 plug-in crashed with exception 0x" + the code as 8 upper-case hexadecimal digits + " in "
// + `where`. Returns the length written (cut at the buffer's end).
std::size_t format_crash_error(std::span<char> out, std::uint32_t code, std::string_view where);

// The whole reply frame, header included, for an error reply with `error` to request `id`, with
// "diagnostics" `diagnostics` (a JSON object's text) unless it is empty. `error` and
// `diagnostics` must need no escaping (the crash texts never do). Returns the length, or 0 when
// it does not fit.
std::size_t format_crash_reply(std::span<char> out, std::string_view error, std::uint64_t id,
                               std::string_view diagnostics);

// "Orvane VST2 worker: " + `error` + a line feed. Returns the length (cut at the buffer's end).
std::size_t format_stop_line(std::span<char> out, std::string_view error);

}  // namespace orvane
