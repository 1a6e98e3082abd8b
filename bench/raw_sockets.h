// Plain POSIX socket helpers shared by the load generator and the raw servers (the limits the
// velmor and peer servers are measured against). Linux only, like the rest of the suite.
#ifndef VELMOR_BENCH_RAW_SOCKETS_H
#define VELMOR_BENCH_RAW_SOCKETS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_util.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

inline sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A socket of `type` (plus `flags`, e.g. SOCK_NONBLOCK) bound to 127.0.0.1:port, listening
// when it is a stream; a server that cannot have its port exits, naming itself as `who`.
inline int open_bound(int type, int flags, int port, const char *who) {
    const int fd = ::socket(AF_INET, type | flags | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = loopback(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0)) {
        std::fprintf(stderr, "%s: bind/listen on port %d failed\n", who, port);
        std::exit(1);
    }
    if (type == SOCK_STREAM) size_listener_buffers(fd);
    return fd;
}

// Sends every byte on a blocking socket; false once a send fails.
inline bool send_all(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// A bulk server's queued output above which it stops reading that connection, so a client
// that sends faster than it reads is slowed by TCP instead of growing the server's memory.
constexpr size_t kBulkHighWater = 256 * 1024;

// What a non-blocking stream socket has not taken yet of a connection's output, in order: the
// queue of the raw servers' bulk mode, with what the epoll set watches for the connection.
class OutputQueue {
public:
    size_t length() const { return bytes_.size() - head_; }
    bool reading() const { return (events_ & EPOLLIN) != 0; }

    // The set reads the connection while at most the mark is queued and watches for room
    // while anything is; `data` is what it reports for the connection.
    void follow(int epoll_fd, int fd, epoll_data_t data) {
        const uint32_t wanted =
            (length() <= kBulkHighWater ? EPOLLIN : 0u) | (length() > 0 ? EPOLLOUT : 0u);
        if (wanted == events_) return;
        epoll_event event{};
        event.events = wanted;
        event.data = data;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event);
        events_ = wanted;
    }

    // Sends at once what the socket takes while nothing is queued, and queues the rest behind
    // what is. False when the connection failed (nothing is queued then).
    bool send_or_queue(int fd, const char *bytes, size_t length) {
        size_t sent = 0;
        if (this->length() == 0) {
            const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
            if (n < 0 && !would_block()) return false;
            sent = n > 0 ? static_cast<size_t>(n) : 0;
        }
        bytes_.insert(bytes_.end(), bytes + sent, bytes + length);
        return true;
    }

    // Sends from the front until the queue is empty or the socket full; false once the
    // connection failed.
    bool flush(int fd) {
        while (length() > 0) {
            const ssize_t sent = ::send(fd, bytes_.data() + head_, length(), MSG_NOSIGNAL);
            if (sent < 0) return would_block();
            head_ += static_cast<size_t>(sent);
            // What was sent is let go of now and then, so a queue that never quite empties
            // does not keep every byte it ever held.
            if (head_ >= 65536 && head_ * 2 >= bytes_.size()) {
                bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(head_));
                head_ = 0;
            }
        }
        bytes_.clear();
        head_ = 0;
        return true;
    }

private:
    static bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

    std::vector<char> bytes_;  // [head_, size()) is still to be sent
    size_t head_ = 0;
    uint32_t events_ = EPOLLIN;  // a connection starts out watched for reading only
};

}  // namespace bench

#endif
