// The close of a single-read connection after its reply. A plain close of a socket that still
// has unread bytes (the client sent more than the one read took) makes the kernel answer with
// a reset, which can destroy the reply before the client reads it. So the sending side is shut
// down (the client reads the reply, then the end), what the client still sends is read and
// dropped, and the socket is closed once the client has closed too, or a short bound passed.
#ifndef VELMOR_LINGERING_H
#define VELMOR_LINGERING_H

#include "platform/platform.h"

#include <cstdint>

namespace velmor {

class LingeringCloser {
public:
    LingeringCloser() = default;
    ~LingeringCloser();
    LingeringCloser(const LingeringCloser &) = delete;
    LingeringCloser &operator=(const LingeringCloser &) = delete;

    // Dispatcher thread: takes over a connection whose reply has been sent.
    void park(platform::Socket socket);
    // Poll thread, before its wait: the parked sockets to watch.
    void watch(platform::SocketSet *set);
    // Poll thread, after its wait: `readable` are the watched sockets the wait reported.
    void tend(const platform::SocketSet &readable);
    // Closes every parked socket now.
    void close_all();

private:
    void close_at(int index);

    static constexpr int kCapacity = platform::SocketSet::kCapacity;
    platform::Lock lock_;
    platform::Socket sockets_[kCapacity];
    int64_t deadlines_us_[kCapacity];
    int count_ = 0;
};

}  // namespace velmor

#endif
