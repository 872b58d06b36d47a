// What a host's event loop waits on to learn that replies have arrived.
#pragma once

namespace orvane::host {

#if defined(_WIN32)
// An event handle (HANDLE), signalled while reply bytes wait to be read.
using Waitable = void*;
#else
// A file descriptor, readable while reply bytes wait in the pipe.
using Waitable = int;
#endif

}  // namespace orvane::host
