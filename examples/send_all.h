// Sending a whole block through a velmor connection, or knowing that it could not be sent.
//
// Connection::Send is one send call. A service's sockets never wait for room (they are
// non-blocking, with 4096-byte buffers), so to a client that reads more slowly than it is
// written to, Send sends part of a block, or nothing and fails as "would block". Calling Send
// once per block and ignoring its count leaves holes in what the client gets. send_all sends
// the rest as room appears, and gives up after a bound, because a data callback that waits
// holds up every other session of its service.
//
// Header-only and written against velmor.h alone, so it can be copied as it is.
#ifndef VELMOR_EXAMPLES_SEND_ALL_H
#define VELMOR_EXAMPLES_SEND_ALL_H

#include "velmor.h"

#include <chrono>
#include <cstddef>
#include <thread>

enum class SendOutcome {
    Sent,       // every byte was handed to the socket layer
    NoRoom,     // the peer took too little within the bound: it reads too slowly, or not at all
    PeerGone,   // a send failed for another reason (reset, closed, no socket): the peer is gone
};

// Sends `length` bytes, waiting for room at most `patience_ms` in all. Whatever the outcome,
// the bytes sent are the first ones of the block, in order: after NoRoom or PeerGone, close
// the session (Service::CloseSession with the item's id) and send nothing more to it
// (GivenUpSessions below), or the client would see the next block right after a hole.
inline SendOutcome send_all(Connection *connection, const char *bytes, int32_t length,
                            long patience_ms) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(patience_ms);
    if (connection->GetSocket() == VELMOR_NO_SOCKET) return SendOutcome::PeerGone;
    while (length > 0) {
        const int32_t sent = connection->Send(bytes, length);
        if (sent > 0) {
            bytes += sent;
            length -= sent;
            continue;
        }
        if (sent < 0 && !velmor_send_would_block()) return SendOutcome::PeerGone;
        if (clock::now() >= deadline) return SendOutcome::NoRoom;
        // The client makes room as it reads: look again in a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return SendOutcome::Sent;
}

// The sessions a data callback gave up on, so that it drops their later blocks. CloseSession
// does not always end the stream: a session whose client has closed its sending side is
// already gone from the service's list (CloseSession returns -1), yet the blocks read before
// are still delivered, and sending one of them after a block that was cut would leave a hole.
// Used on the dispatcher thread only. A session has at most 16 blocks waiting when it is
// given up and a service at most 64 sessions, so its blocks are gone long before 256 more
// sessions are given up; ids come from a counter, not given again for billions of sessions.
class GivenUpSessions {
public:
    bool contains(uint32_t id) const {
        for (uint32_t held : ids_)
            if (held == id) return true;
        return false;
    }
    void add(uint32_t id) {
        ids_[next_] = id;
        next_ = (next_ + 1) % kHeld;
    }

private:
    static constexpr std::size_t kHeld = 256;
    uint32_t ids_[kHeld] = {};  // 0 is no session's id
    std::size_t next_ = 0;
};

#endif
