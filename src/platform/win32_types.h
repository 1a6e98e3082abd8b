// The Win32 backend's native parts of Thread, Event and Lock, held by value: platform.h's
// classes need their sizes, nothing else above the backend looks inside. <windows.h> reaches
// every file anyway: mingw's <winsock.h>, which the public header includes, includes it.
#ifndef VELMOR_WIN32_TYPES_H
#define VELMOR_WIN32_TYPES_H

#include <windows.h>

namespace velmor::platform::native {

using ThreadHandle = HANDLE;
// What CreateThread's start routine returns.
using ThreadResult = DWORD;
using EventHandle = HANDLE;
using Mutex = CRITICAL_SECTION;

}  // namespace velmor::platform::native

// How CreateThread calls a start routine: stdcall on 32-bit Windows.
#define VELMOR_THREAD_ENTRY WINAPI

#endif
