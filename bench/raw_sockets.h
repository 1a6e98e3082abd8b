// Plain POSIX socket helpers shared by the load generator and the raw servers (the limits the
// velmor and peer servers are measured against). Linux only, like the rest of the suite.
#ifndef VELMOR_BENCH_RAW_SOCKETS_H
#define VELMOR_BENCH_RAW_SOCKETS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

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

}  // namespace bench

#endif
