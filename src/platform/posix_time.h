// Time-outs as the POSIX backend's two files (the socket verbs and the waits) both need them.
#ifndef VELMOR_POSIX_TIME_H
#define VELMOR_POSIX_TIME_H

#include "platform/platform.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

namespace velmor::platform::posix {

inline timespec to_timespec(int64_t microseconds) {
    if (microseconds < 0) microseconds = 0;
    return timespec{static_cast<time_t>(microseconds / 1000000),
                    static_cast<long>(microseconds % 1000000) * 1000};
}

// A time-out of seconds and microseconds in microseconds: both fields count whole, so
// {0, 3000000} is three seconds. One with a negative field is no wait at all (the waits refuse
// it before they get here); a longer one than a century is a century, which keeps every
// deadline sum within 64 bits.
inline int64_t to_microseconds(const timeval &value) {
    constexpr int64_t kLongestMicros = 100LL * 366 * 24 * 3600 * 1000000;
    const int64_t seconds = value.tv_sec;
    const int64_t micros = value.tv_usec;
    if (seconds < 0 || micros < 0) return 0;
    if (seconds >= kLongestMicros / 1000000 || micros >= kLongestMicros) return kLongestMicros;
    return std::min(seconds * 1000000 + micros, kLongestMicros);
}

// Null: no limit, which is -1 here.
inline int64_t timeout_of(const timeval *timeout) {
    return timeout ? to_microseconds(*timeout) : -1;
}

// What is left until a deadline (negative: none, and so is what is left).
inline int64_t remaining_us(int64_t deadline_us) {
    if (deadline_us < 0) return -1;
    return std::max<int64_t>(0, deadline_us - monotonic_us());
}

// ppoll with a time-out in microseconds (negative: no limit). A signal never ends it early:
// the wait goes on with what remains of its time.
inline int poll_retrying(pollfd *fds, nfds_t count, int64_t timeout_us) {
    const int64_t deadline = timeout_us < 0 ? -1 : monotonic_us() + timeout_us;
    for (;;) {
        timespec remaining = to_timespec(remaining_us(deadline));
        int result = ::ppoll(fds, count, deadline < 0 ? nullptr : &remaining, nullptr);
        if (result >= 0 || errno != EINTR) return result;
    }
}

}  // namespace velmor::platform::posix

#endif
