// The worker process on Windows, from start-up to the exit code: claim the reply stream, start
// the reader thread, run the request loop, then stop in the fixed order. A template over the
// channel's monitor so that benchmark builds can measure other locks with everything else the
// same; the worker itself uses SpinningSrwMonitor.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "core/channel.hpp"
#include "core/framing.hpp"
#include "win32/monitor.hpp"
#include "win32/protocol_output.hpp"
#include "win32/standard_input.hpp"
#include "win32/system_error.hpp"
#include "worker/crash_handler_win.hpp"
#include "worker/worker.hpp"

namespace orvane {

inline void write_stop_line(const std::string& text) noexcept {
  const std::string line = "Orvane VST2 worker: " + text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

namespace process_detail {

template <class Monitor>
using RequestChannel = Channel<ReaderMessage, Monitor>;

template <class Monitor>
inline constexpr bool lingers = std::is_same_v<Monitor, SpinningSrwMonitor>;

// What the reader thread shares with the loop: whichever of the two lets go last frees it.
template <class Monitor>
struct ReaderShared {
  RequestChannel<Monitor> channel;
  WriteHandOff hand_off;
  HANDLE replies = nullptr;  // the reply stream, for the writes handed to the reader
  // Standard input, read by whoever holds the turn (the reader only, on the benchmarks' locks).
  StreamTurn turn;
  StandardInput input;
  BufferedReader reader{input};
};

// How long the reader polls for the loop's reply while the loop holds the request before the one
// it has read: longer than a block takes most plug-ins at the usual sizes.
inline constexpr std::chrono::nanoseconds SLOT_WAIT_POLL = 2 * PollGate::POLL;
// The reader writes replies ahead only while it waits this long for the loop, some times what a
// write costs it: with a plug-in that takes next to nothing the reader is the slower of the two,
// and a write of its own would hold up the requests it reads.
inline constexpr std::chrono::nanoseconds LOOP_SLOWER_WAIT = std::chrono::microseconds(10);
// The reader hands the stream to the loop only after this many requests in a row came one at a
// time: with requests in flight the loop soon finds the next one coming and hands the stream
// back, and each such return wakes the reader.
inline constexpr unsigned LOOP_TURN_AFTER = 64;

// A request the loop gave back: freed here, on the thread that made it, but for its payload
// buffer, which the next request reuses.
inline void reuse(std::optional<ReaderMessage>& returned, std::vector<std::uint8_t>& spare) {
  if (!returned) return;
  spare = reusable_payload(*returned);
  returned.reset();
}

// The reader thread reads standard input while it holds the stream's turn (see StreamTurn and
// PipeInbox); it runs at most one frame ahead of the loop. Once done it sleeps until the process
// ends instead of returning: under Wine a thread that is leaving on its own when the main
// thread's TerminateProcess kills it can abort inside the C library's thread exit (the parent
// then sees exit code 1 or signal 11 after a clean stop), and the controller closing standard
// input right after the last reply makes the two meet at every stop.
// On the polling lock it offers to write the loop's answers itself (see WriteHandOff): while it
// waits for the loop to take the request it has read (the loop is then still on the one before),
// and while it lingers after each hand-over until the loop has answered (see Linger). The
// benchmark variants on other locks read as the worker did before, and keep the turn.
template <class Monitor>
DWORD WINAPI read_requests(void* context) noexcept {
  std::unique_ptr<std::shared_ptr<ReaderShared<Monitor>>> owned(
      static_cast<std::shared_ptr<ReaderShared<Monitor>>*>(context));
  ReaderShared<Monitor>& shared = **owned;
  RequestChannel<Monitor>& channel = shared.channel;
  {
    BufferedReader& reader = shared.reader;
    Linger linger;
    Linger slot_wait(SLOT_WAIT_POLL);
    bool loop_slower = false;
    unsigned waited_in_turn = 0;
    std::optional<ReaderMessage> returned;
    std::vector<std::uint8_t> spare;
    for (;;) {
      if constexpr (lingers<Monitor>) shared.turn.wait_for_reader();
      ReaderMessage message = receive(reader, std::move(spare));
      const bool last = !std::holds_alternative<Request>(message);
      // The loop still holds the request before: the reader is ahead, and offers to write the
      // reply coming if its last such wait showed it time to spare.
      bool full = false;
      PollClock::time_point full_since;
      if constexpr (lingers<Monitor>) {
        full = channel.holds_message();
        if (full) {
          full_since = PollClock::now();
          if (loop_slower && shared.hand_off.offer(true)) {
            slot_wait.until(
                [&] { return shared.hand_off.requested() || !channel.holds_message(); });
            shared.hand_off.close_offer(shared.replies);
          }
        }
      }
      const std::uint64_t begun = channel.finished_marks();
      // Requests one at a time, each to a loop that waits for it: the loop reads the next
      // itself. It holds the stream before it takes this request, so that it never waits for
      // the reader.
      bool to_loop = false;
      if constexpr (lingers<Monitor>) {
        const bool one_at_a_time = !last && !full && channel.receiver_waiting() &&
                                   !reader.has_buffered() && shared.turn.loop_may_read();
        waited_in_turn = one_at_a_time ? waited_in_turn + 1 : 0;
        to_loop = waited_in_turn >= LOOP_TURN_AFTER;
        if (to_loop) {
          waited_in_turn = 0;
          shared.turn.give_to_loop();
        }
      }
      if (!channel.send(std::move(message), &returned) || last) break;
      if (full) loop_slower = PollClock::now() - full_since > LOOP_SLOWER_WAIT;
      if (to_loop) {
        reuse(returned, spare);
        continue;
      }
      // With the next request already read in part (requests in flight), reading goes on.
      if constexpr (lingers<Monitor>) {
        if (!reader.has_buffered() && shared.hand_off.offer()) {
          // The offer is open first: the loop takes a microsecond or two to its write.
          reuse(returned, spare);
          linger.until([&] {
            return shared.hand_off.requested() || channel.finished_marks() != begun;
          });
          shared.hand_off.close_offer(shared.replies);
        }
      }
      reuse(returned, spare);
    }
  }
  channel.drop_sender();
  owned.reset();
  for (;;) Sleep(INFINITE);
}

// The loop's end of the request stream on the worker's lock: the channel while the reader holds
// the stream, standard input itself while the loop holds it (see StreamTurn). The loop hands the
// stream back to the reader when it has an editor to pump, when its read finds the next request
// already coming (requests in flight), and before a large write (ProtocolOutput).
template <class Monitor>
class PipeInbox final : public Inbox<ReaderMessage> {
 public:
  explicit PipeInbox(ReaderShared<Monitor>& shared) noexcept : shared_(shared) {}

  Received<ReaderMessage> receive(std::optional<std::chrono::nanoseconds> timeout) override {
    StreamTurn& turn = shared_.turn;
    turn.set_loop_may_read(!timeout);
    read_here_ = false;
    if (turn.loop_holds()) {
      if (timeout) {
        turn.give_to_reader();
      } else {
        // The request the reader sent as it handed the stream over comes first.
        while (!turn.reader_waits()) poll_detail::yield();
      }
      if (!timeout && !shared_.channel.holds_message()) {
        shared_.channel.mark_finished();
        ReaderMessage message = orvane::receive(shared_.reader, std::move(spare_));
        read_here_ = true;
        if (std::holds_alternative<Request>(message) && shared_.reader.has_buffered()) {
          turn.give_to_reader();
        }
        return Received<ReaderMessage>(std::in_place_index<0>, std::move(message));
      }
    }
    return shared_.channel.receive(timeout);
  }

  void give_back(ReaderMessage& done) override {
    if (!read_here_) {
      shared_.channel.give_back(done);
      return;
    }
    spare_ = reusable_payload(done);
  }

 private:
  ReaderShared<Monitor>& shared_;
  std::vector<std::uint8_t> spare_;  // the payload buffer of the last request read here
  bool read_here_ = false;           // the last request came from standard input, not the reader
};

inline void name_thread(HANDLE thread) noexcept {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) set(thread, L"vst2-pipe-reader");
}

template <class Monitor>
std::expected<void, std::string> start_reader(const std::shared_ptr<ReaderShared<Monitor>>& shared) {
  auto context = std::make_unique<std::shared_ptr<ReaderShared<Monitor>>>(shared);
  DWORD thread_id = 0;
  const KernelHandle thread(
      CreateThread(nullptr, 0, read_requests<Monitor>, context.get(), 0, &thread_id));
  if (!thread) return std::unexpected(last_system_error_text());
  context.release();  // the thread owns it now
  note_reader_thread(thread_id);
  name_thread(thread.get());
  return {};  // the handle is closed here: the thread is never joined
}

}  // namespace process_detail

// Ends the process with `code` (0 or 1) once the stop is complete. TerminateProcess rather than a
// return from main: under Wine, ExitProcess first kills the other threads (the reader, usually
// blocked in ReadFile, or in the middle of its own exit) and then runs the DLLs' detach code and
// the C runtime's exit on the main thread. A thread killed while it held the heap's or the
// loader's lock leaves the main thread waiting on that lock for good, until the Wine server
// kills the process half a second later (the parent sees signal 9). TerminateProcess takes no
// lock after the kill: the server ends the other threads and the process exits at once. The
// plug-in is unloaded by then; only the C runtime's buffered streams are flushed first.
[[noreturn]] inline void end_worker_process(int code) noexcept {
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);  // not reached: TerminateProcess does not return for this process
}

// Returns the process exit code: 0 at end of input or after "close", 1 after any error.
template <class Monitor>
int run_worker_process() {
  auto output = protocol_output();
  if (!output) {
    write_stop_line(output.error());
    return 1;
  }
  install_crash_handler((*output)->native_handle());
  BufferedWriter writer(**output);
  auto shared = std::make_shared<process_detail::ReaderShared<Monitor>>();
  shared->replies = (*output)->native_handle();
  if constexpr (process_detail::lingers<Monitor>) {
    (*output)->set_hand_off(&shared->hand_off);
    (*output)->set_stream_turn(&shared->turn);
    note_reply_hand_off(&shared->hand_off);
  }
  auto& channel = shared->channel;
  Worker worker(writer, Session::open);

  std::expected<void, std::string> outcome = process_detail::start_reader(shared);
  if (outcome) {
    if constexpr (process_detail::lingers<Monitor>) {
      process_detail::PipeInbox<Monitor> inbox(*shared);
      outcome = worker.run(inbox);
    } else {
      outcome = worker.run(channel);
    }
  }

  // The stop, in this order: receiving end, reply stream, session, the one line.
  channel.drop_receiver();
  (void)writer.flush();
  // The last reply may still be on its way: a failure to write it ends the worker as an error,
  // as it would have when written here.
  if (auto written = (*output)->drop_hand_off(); !written && outcome) {
    outcome = std::unexpected(std::move(written.error()));
  }
  forget_reply_stream();
  (*output)->close();
  worker.drop_session();
  if (!outcome) {
    write_stop_line(outcome.error());
    return 1;
  }
  return 0;
}

}  // namespace orvane
