#include "service/modes.h"

#include "connection/connection.h"

namespace velmor {

namespace {

constexpr timeval kListenerWait = {3, 0};
// What a datagram service keeps undelivered at most: the socket layer drops what comes beyond,
// as datagrams may be dropped. Single-read connections waiting for delivery while the service
// admits no more.
constexpr int64_t kMostDatagrams = 4096;
constexpr int64_t kMostDatagramBytes = 4 << 20;
constexpr int64_t kMostSingleReads = 64;

constexpr Mode kDatagram = {Listener::Datagrams, Sessions::None, kListenerWait, true,
                            kMostDatagrams,      kMostDatagramBytes};
constexpr Mode kStream = {Listener::Sessions, Sessions::Persistent, kLiveWait, false, 0, 0};
constexpr Mode kSingleRead = {Listener::Sessions, Sessions::SingleRead, kListenerWait, true,
                              kMostSingleReads,   INT64_MAX};
constexpr Mode kIdle = {Listener::None, Sessions::None, kListenerWait, false, 0, 0};

}  // namespace

bool is_service_mode(int32_t mode) {
    return mode == SERVICE_DATAGRAM || mode == SERVICE_STREAM || mode == SERVICE_STREAM_ONCE;
}

namespace {

// The flags the mode carries: none beside a value that is not one of the three modes.
int32_t flags_of(int32_t mode) { return is_service_mode(mode & ~kModeFlags) ? mode & kModeFlags : 0; }

}  // namespace

bool asks_inline(int32_t mode) { return (flags_of(mode) & VELMOR_SERVICE_INLINE) != 0; }

bool asks_shared_port(int32_t mode) { return (flags_of(mode) & VELMOR_SERVICE_SHARED_PORT) != 0; }

int32_t without_flags(int32_t mode) { return mode & ~flags_of(mode); }

const Mode &mode_of(int32_t mode) {
    switch (mode) {
        case SERVICE_DATAGRAM: return kDatagram;
        case SERVICE_STREAM: return kStream;
        case SERVICE_STREAM_ONCE: return kSingleRead;
        default: return kIdle;
    }
}

}  // namespace velmor
