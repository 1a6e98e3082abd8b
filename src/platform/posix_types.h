// The POSIX backend's native parts of Thread, Event and Lock, held by value: platform.h's
// classes need their sizes, nothing else above the backend looks inside.
#ifndef VELMOR_POSIX_TYPES_H
#define VELMOR_POSIX_TYPES_H

#include <pthread.h>

namespace velmor::platform::native {

using ThreadHandle = pthread_t;
// What pthread_create's start routine returns.
using ThreadResult = void *;
// The event's futex is its own flag: there is nothing native to hold.
struct EventHandle {};
using Mutex = pthread_mutex_t;

}  // namespace velmor::platform::native

// How pthread_create calls a start routine: the usual way.
#define VELMOR_THREAD_ENTRY

#endif
