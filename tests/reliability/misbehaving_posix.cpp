#include "misbehaving.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace velmor::test {

// Otherwise Nagle's algorithm may merge small successive writes into one segment.
bool send_without_delay(Socket socket) {
    const int on = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool make_close_abortive(Socket socket) {
    linger abortive{};
    // Lingering for zero seconds makes close() drop unsent data and reset the connection.
    abortive.l_onoff = 1;
    abortive.l_linger = 0;
    return ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == 0;
}

int64_t unread_bytes(Socket socket) {
    int count = 0;
    return ::ioctl(socket, FIONREAD, &count) == 0 ? count : -1;
}

}  // namespace velmor::test
