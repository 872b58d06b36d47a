// What a host's event loop waits on to learn that replies have arrived.
#pragma once

namespace orvane::host {

#if defined(_WIN32)
// An event handle (HANDLE), signalled while reply bytes wait to be read.
using Waitable = void*;
inline constexpr Waitable NO_WAITABLE = nullptr;  // a moved-from Plugin's
#else
// A file descriptor, readable while reply bytes wait in the pipe.
using Waitable = int;
inline constexpr Waitable NO_WAITABLE = -1;  // a moved-from Plugin's
#endif

}  // namespace orvane::host
