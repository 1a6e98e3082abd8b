// Allocation without exceptions: every object and block of the library comes from here, so a
// failed allocation is a null result the caller handles, and the test seam can provoke one.
#ifndef VELMOR_ALLOCATION_H
#define VELMOR_ALLOCATION_H

#include "platform/seam.h"
#include "velmor.h"

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace velmor {

template <class T, class... Arguments>
T *create_object(Arguments &&...arguments) {
    if (seam::should_fail(seam::Point::Allocation)) return nullptr;
    return new (std::nothrow) T(std::forward<Arguments>(arguments)...);
}

using Block = std::unique_ptr<char[]>;

// A received block: the `length` bytes, then one 0 byte that the length does not count.
// Null when the memory cannot be had.
Block make_block(const char *bytes, int32_t length);

// Application callbacks run on the library's threads. An exception must not unwind through
// them, so one that escapes a callback is swallowed: a filter then counts as `fallback`.
inline int32_t call_filter(ConnectionFilter filter, Connection *connection,
                           int32_t fallback) noexcept {
    try {
        return filter(connection);
    } catch (...) {
        return fallback;
    }
}

inline void call_notify(ConnectionNotify notify, Connection *connection) noexcept {
    try {
        notify(connection);
    } catch (...) {
    }
}

}  // namespace velmor

#endif
