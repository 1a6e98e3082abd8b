// The receiver thread of a client stream connection opened with a receive callback.
#include "connection/connection.h"

#include "base/callbacks.h"

namespace velmor {

namespace {

// Reads once and keeps the bytes as the connection's block. False when the peer closed, the
// read failed, or the block could not be had: a stream missing bytes is ended rather than
// handed on with a silent gap.
bool read_block(ConnectionObject &connection, Socket socket, char *buffer) {
    int32_t got = 0;
    Block block = read_once(socket, buffer, kReadSize, &got);
    if (!block) return false;
    connection.take_block(std::move(block), got);
    return true;
}

// The receiver thread's end: it lets whoever waits for it go on, or, when a callback released
// the connection, frees the object itself, as nobody else is left to do it.
void end_receiver(ConnectionObject &connection) {
    Receiver &receiver = *connection.receiver;
    receiver.thread_id.store(0, std::memory_order_relaxed);
    if (!receiver.released_by_callback) {
        receiver.stopped_event.signal();
        return;
    }
    receiver.thread.detach();
    delete &connection;
}

}  // namespace

// Runs while `receiving` is 1. A stop ends the pass under way before its next callback: the
// wait it ends, or the shut-down socket that wakes a blocked callback, is no end of the peer's.
void receiver_body(void *argument) {
    ConnectionObject &connection = *static_cast<ConnectionObject *>(argument);
    Receiver &receiver = *connection.receiver;
    receiver.thread_id.store(platform::current_thread_id(), std::memory_order_relaxed);
    char buffer[kReadSize];
    while (connection.still_receiving()) {
        const Socket socket = connection.current_socket();
        // Without a socket (a callback closed it) there is nothing to wait on: waiting on
        // nothing would fail at once, pass after pass.
        if (socket == kNoSocket) break;
        platform::SocketSet readable;
        platform::SocketSet exceptional;
        readable.add(socket);
        exceptional.add(socket);
        timeval timeout = kLiveWait;
        if (platform::wait_sockets(&readable, &exceptional, &timeout, &receiver.wakeup) < 0)
            continue;
        if (!connection.still_receiving()) break;
        // A wait may report urgent data as readable too, even a lone urgent byte; a read there
        // would skip it and wait for bytes that may never come. (Asked only when the wait
        // reported urgent data: the connection ends anyway.)
        const bool urgent_next = exceptional.contains(socket) && readable.contains(socket) &&
                                 platform::at_urgent_mark(socket);
        if (readable.contains(socket) && !urgent_next) {
            if (read_block(connection, socket, buffer)) {
                if (receiver.receive_callback)
                    call_notify(receiver.receive_callback, &connection);
            } else {
                exceptional.add(socket);
            }
        }
        if (exceptional.contains(socket)) {
            // Not after a Release that the receive callback just made.
            if (receiver.close_callback && connection.still_receiving())
                call_notify(receiver.close_callback, &connection);
            // Shut down at once, so the peer sees the close; the handle itself is closed at
            // Release, so a send racing this on another thread cannot reach a later socket.
            // Only the socket this pass waited on is claimed: one the callback closed is gone.
            Socket claimed = socket;
            if (connection.socket.compare_exchange_strong(claimed, kNoSocket))
                connection.retire(socket);
            receiver.receiving.store(0, std::memory_order_relaxed);
        }
    }
    end_receiver(connection);
}

}  // namespace velmor
