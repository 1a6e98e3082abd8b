// Application callbacks run on the library's threads; nothing the application throws may
// unwind through them, nor out through the library's boundary.
#ifndef VELMOR_CALLBACKS_H
#define VELMOR_CALLBACKS_H

#include "velmor.h"

#include <cstdint>

namespace velmor {

// An exception that escapes a callback is swallowed: a filter then counts as `fallback`.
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
