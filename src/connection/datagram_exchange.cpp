// A datagram endpoint's Transact: one datagram to the destination, then the first datagram back
// from it within the time-out. Datagrams carry nothing that ties a reply to its request, so the
// exchange keeps them apart itself: what waited on the socket before the request went is no
// reply to it and is dropped; calls from several threads take turns, so that no call reads
// another's reply; and once a call has given up on its reply, the socket that reply would come
// to is replaced, so that it reaches no later call.
#include "connection/connection.h"

#include <algorithm>

namespace velmor {

namespace {

// What waits on the socket is dropped before a request goes, up to this many datagrams: a
// sender that keeps the socket full cannot hold the call in the loop.
constexpr int kMostDropped = 256;

void drop_waiting(Socket handle) {
    const timeval now{0, 0};
    char scrap[16];
    for (int dropped = 0; dropped < kMostDropped && platform::wait_readable(handle, &now);
         ++dropped) {
        platform::Sender from;
        // A datagram longer than the scrap goes whole: the rest of it is discarded.
        if (platform::receive_from(handle, scrap, sizeof scrap, &from) < 0 &&
            platform::last_receive_was_socket_error())
            platform::take_socket_error(handle);
    }
}

}  // namespace

DatagramExchange::~DatagramExchange() {
    if (replaced != kNoSocket) platform::close_socket(replaced);
}

// What is refused is refused before the request goes.
int32_t ConnectionObject::transact_datagram(const char *bytes, int32_t length, char *buffer,
                                            int32_t *size, struct timeval *timeout) {
    if (!size) return failed(platform::Failure::InvalidArgument);
    const int32_t wanted = *size;
    *size = 0;
    if (wanted < 0 || length < 0 || (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)))
        return failed(platform::Failure::InvalidArgument);
    platform::LockGuard turn(exchange->turn);
    // The call before this one may have replaced the socket.
    const Socket handle = current_socket();
    drop_waiting(handle);
    const int32_t sent =
        platform::send_to(handle, bytes, length, remote_address.address, remote_address.port);
    if (sent != length) return -1;  // a datagram goes whole or fails, and says why
    bool answered = false;
    const int32_t got = receive_reply(handle, buffer, wanted, timeout, &answered);
    if (!answered) {
        // The reply may still come: to the old socket, which no later call reads.
        const platform::ErrorKept kept;
        replace_datagram_socket();
        return -1;
    }
    if (got < 0) return -1;
    if (got == 0) {
        // As Receive reads it: an empty datagram, or none asked for.
        platform::set_failure(wanted == 0 ? platform::Failure::InvalidArgument
                                          : platform::Failure::PeerEnded);
        return -1;
    }
    *size = got;
    return 0;
}

// A datagram from any other sender is no reply (anyone may write to the socket) and is
// dropped, as is a port-unreachable answer, which an unconnected socket on Linux never sees.
// The count read, or -1; *answered says whether the destination's datagram came (a read of it
// may still fail: too long for the buffer, on Windows).
int32_t ConnectionObject::receive_reply(Socket handle, char *buffer, int32_t wanted,
                                        struct timeval *timeout, bool *answered) {
    const int64_t deadline_us =
        timeout ? platform::monotonic_us() + platform::to_us(*timeout) : -1;
    for (;;) {
        timeval left{};
        if (timeout)
            left = platform::to_timeval(std::max<int64_t>(0, deadline_us - platform::monotonic_us()));
        if (!platform::wait_readable(handle, timeout ? &left : nullptr)) return -1;
        platform::Sender from;
        const int32_t got = platform::receive_from(handle, buffer, wanted, &from);
        if (got < 0 && platform::last_receive_was_socket_error()) {
            platform::take_socket_error(handle);
            continue;
        }
        const bool from_destination =
            from.address == remote_address.address && from.port == remote_address.port;
        // A failed read that names a stranger (Windows: its datagram was too long) was no reply.
        if (!from_destination && from.port != 0) continue;
        *answered = from_destination;
        return got;
    }
}

// Without a new socket the endpoint keeps the one it has.
void ConnectionObject::replace_datagram_socket() {
    const Socket fresh = platform::open_datagram_socket();
    if (fresh == kNoSocket) return;
    const Socket old = socket.exchange(fresh, std::memory_order_relaxed);
    platform::shutdown_both(old);
    if (exchange->replaced != kNoSocket) platform::close_socket(exchange->replaced);
    exchange->replaced = old;
}

}  // namespace velmor
