// The receiver thread of a client stream connection opened with a receive callback.
#include "connection/connection.h"

#include "frame/callbacks.h"

namespace velmor {

namespace {

// Reads once and keeps the bytes as the connection's block. False when the peer closed, the
// read failed, or the block could not be had: a stream missing bytes is ended rather than
// handed on with a silent gap.
bool read_block(ConnectionObject &connection, Socket socket, char *buffer) {
    int32_t got = 0;
    Block block = read_once(socket, buffer, &got);
    if (!block) return false;
    connection.take_block(std::move(block), got);
    return true;
}

}  // namespace

// Runs while `receiving` is 1; a stop takes effect at the end of the pass under way.
void receiver_body(void *argument) {
    ConnectionObject &connection = *static_cast<ConnectionObject *>(argument);
    char buffer[kReadSize];
    while (connection.receiving.load(std::memory_order_acquire) == 1) {
        const Socket socket = connection.current_socket();
        // Without a socket (a callback closed it) there is nothing to wait on: waiting on
        // nothing would fail at once, pass after pass.
        if (socket == kNoSocket) break;
        platform::SocketSet readable;
        platform::SocketSet exceptional;
        readable.add(socket);
        exceptional.add(socket);
        timeval timeout = kLiveWait;
        if (platform::wait_sockets(&readable, &exceptional, &timeout,
                                   &connection.receiver_wakeup) < 0)
            continue;
        if (readable.contains(socket)) {
            if (read_block(connection, socket, buffer)) {
                if (connection.receive_callback)
                    call_notify(connection.receive_callback, &connection);
            } else {
                exceptional.add(socket);
            }
        }
        if (exceptional.contains(socket)) {
            if (connection.close_callback) call_notify(connection.close_callback, &connection);
            // Shut down at once, so the peer sees the close; the handle itself is closed at
            // Release, so a send racing this on another thread cannot reach a later socket.
            // Only the socket this pass waited on is claimed: one the callback closed is gone.
            Socket claimed = socket;
            if (connection.socket.compare_exchange_strong(claimed, kNoSocket)) {
                platform::shutdown_both(socket);
                connection.retired_socket = socket;
            }
            connection.receiving.store(0, std::memory_order_relaxed);
        }
    }
    connection.stopped_event.signal();
}

}  // namespace velmor
