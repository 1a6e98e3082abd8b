#include "support/support.h"

namespace velmor::test {

bool on_windows() { return true; }

bool replace_socket(Socket, Socket) { return false; }

int is_blocking(Socket) { return -1; }

int keepalive_of(Socket socket) {
    BOOL on = FALSE;
    int length = sizeof on;
    if (::getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char *>(&on), &length) != 0)
        return -1;
    return on != 0;
}

KeepaliveTimes keepalive_times_of(Socket) { return KeepaliveTimes(); }

int32_t send_urgent(Socket socket, const char *bytes, int32_t length) {
    if (length < 0) return -1;
    // Winsock takes the length as an int, so no cast is needed, and its SOCKET_ERROR is -1, the
    // failure value callers expect.
    return ::send(socket, bytes, length, MSG_OOB);
}

namespace {

// The port of a socket's own end (getsockname) or of its peer's (getpeername), or 0.
template <typename Query>
uint16_t port_from(Query query, Socket socket) {
    sockaddr_in address{};
    int length = sizeof address;
    if (query(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

}  // namespace

uint16_t local_port(Socket socket) { return port_from(::getsockname, socket); }
uint16_t peer_port(Socket socket) { return port_from(::getpeername, socket); }

bool bind_address(Socket socket, uint32_t address, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = address;
    return ::bind(socket, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
}

// Winsock 1.1 has no switch: an unconnected datagram socket there fails its next read after
// such an answer, whatever it asks for.
bool report_icmp_errors(Socket) { return false; }

int buffer_size(Socket socket, platform::SocketOption which) {
    const int name = which == platform::SocketOption::SendBuffer ? SO_SNDBUF : SO_RCVBUF;
    int value = 0;
    int length = sizeof value;
    if (::getsockopt(socket, SOL_SOCKET, name, reinterpret_cast<char *>(&value), &length) != 0)
        return -1;
    return value;
}

// Windows has no limit of the kind.
bool allow_descriptors(long) { return true; }

}  // namespace velmor::test
