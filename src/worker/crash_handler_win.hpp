// What the worker does when code in its process crashes: one error reply for the request being
// handled when the main thread crashed inside a call into the plug-in, the standard-error line,
// and exit code 1, with no dialog box and no debugger.
#pragma once

#include <windows.h>

#include "win32/protocol_output.hpp"

namespace orvane {

// Installs the handlers; first thing at start-up, on the main thread, before the reader thread
// starts and before any plug-in is loaded. `reply_stream` is the private reply handle.
void install_crash_handler(HANDLE reply_stream) noexcept;

// The thread that reads requests, so that a crash there is not blamed on the plug-in.
void note_reader_thread(DWORD thread_id) noexcept;

// The hand-off through which the reader may still be writing the reply before the crash's.
void note_reply_hand_off(const WriteHandOff* hand_off) noexcept;

// From here on no crash writes a reply: the stream is about to be closed.
void forget_reply_stream() noexcept;

}  // namespace orvane
