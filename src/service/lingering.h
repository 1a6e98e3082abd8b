// The close of a single-read connection after its reply. A plain close of a socket that still
// has unread bytes (the client sent more than the one read took) makes the kernel answer with
// a reset, which can destroy the reply before the client reads it. So the sending side is shut
// down (the client reads the reply, then the end), what the client still sends is read and
// dropped, and the socket is closed once the client has closed too, or a short bound passed.
#ifndef VELMOR_LINGERING_H
#define VELMOR_LINGERING_H

#include "connection/connection.h"
#include "platform/platform.h"

#include <cstdint>

namespace velmor {

// What ends a service socket's life: its closer takes it out of the waits and closes it.
class SocketCloser {
public:
    virtual void close_now(ServiceSocket *socket) = 0;

protected:
    ~SocketCloser() = default;
};

// The poll thread's alone: it waits on the lingering sockets, and has them closed.
class LingeringCloser {
public:
    explicit LingeringCloser(SocketCloser &closer) : closer_(closer) {}
    ~LingeringCloser();
    LingeringCloser(const LingeringCloser &) = delete;
    LingeringCloser &operator=(const LingeringCloser &) = delete;

    // Takes over a connection whose sending side is shut down. With no room left the one that
    // has lingered longest is closed.
    void linger(ServiceSocket *socket);
    // Room for `capacity` lingering sockets (never less than the 64 it starts with), so that
    // a service that holds more connections lets as many linger: false without the memory,
    // the room then as it was.
    bool grow(int capacity);
    int capacity() const { return capacity_; }
    // Before a wait: the lingering sockets to watch.
    void watch(platform::SocketSet *set) const;
    // After the wait (`readable`: the watched sockets it reported): closes those whose client
    // has finished, and those whose time is up.
    void close_finished(const platform::SocketSet &readable);
    // Whether this socket lingers here.
    bool holds(platform::Socket socket) const;
    // Closes every lingering socket now.
    void close_all();
    // When the first lingering socket's time is up (monotonic), or -1 when none lingers.
    int64_t next_deadline_us() const { return count_ == 0 ? -1 : deadlines_us_[0]; }

private:
    void close_at(int index);

    static constexpr int kOwnCapacity = platform::SocketSet::kCapacity;
    SocketCloser &closer_;
    ServiceSocket *own_sockets_[kOwnCapacity];
    int64_t own_deadlines_us_[kOwnCapacity];
    // The room in use: its own, or the heap's once grown.
    ServiceSocket **sockets_ = own_sockets_;
    int64_t *deadlines_us_ = own_deadlines_us_;
    int capacity_ = kOwnCapacity;
    int count_ = 0;
};

}  // namespace velmor

#endif
