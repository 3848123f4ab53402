// The test hooks of the stand-in cldapi.dll: what Windows and its users do to a sync root, played
// for a test. Each is an extra export of the DLL; a test finds them with GetProcAddress on the
// module that winsys::Real loaded, or that the test loads itself. Paths are full Win32 paths. Results are Win32 error codes
// (0: done), as the program that did the same on Windows would have seen them.
#pragma once

#include "winsys/sys.h"

namespace klq::winsys::standin {

// A program opens a placeholder and reads it whole: FETCH_DATA until its content is here.
using ReadFn = DWORD (*)(LPCWSTR path);
// Explorer opens a folder: FETCH_PLACEHOLDERS when it is still on demand.
using BrowseFn = DWORD (*)(LPCWSTR dir);
// Explorer deletes (NOTIFY_DELETE) or renames (NOTIFY_RENAME) an item; done only when approved.
using DeleteFn = DWORD (*)(LPCWSTR path);
using RenameFn = DWORD (*)(LPCWSTR from, LPCWSTR to);
// "Always keep on this device" (PINNED), "Free up space" (UNPINNED), or neither; folders pass it on.
using PinFn = DWORD (*)(LPCWSTR path, CF_PIN_STATE state);
// The attributes Windows would show for an item (wine's own calls show only those it keeps).
using AttributesFn = DWORD (*)(LPCWSTR path);
// The platform's rules that callers broke since the last call, one line each, and forgets them.
// Returns the bytes the lines need; they are copied (and forgotten) only when they fit.
using BrokenFn = DWORD (*)(char* buf, DWORD len);
// The hooks after this act on the program with this process id (0: this process again), whose
// stand-in takes them over a named pipe once it has connected a sync root.
using AttachFn = void (*)(DWORD pid);
// How long a request waits for its answer before it is given up (60 s on Windows).
using TimeoutFn = void (*)(DWORD ms);

}  // namespace klq::winsys::standin
