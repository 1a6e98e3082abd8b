#include "misbehaving.h"

namespace velmor::test {

bool send_without_delay(Socket socket) {
    const BOOL on = TRUE;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                        sizeof on) == 0;
}

bool make_close_abortive(Socket socket) {
    linger abortive{};
    abortive.l_onoff = 1;
    abortive.l_linger = 0;
    return ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abortive),
                        sizeof abortive) == 0;
}

int64_t unread_bytes(Socket socket) {
    u_long count = 0;
    return ::ioctlsocket(socket, FIONREAD, &count) == 0 ? static_cast<int64_t>(count) : -1;
}

// Windows Sockets has no per-process limit on sockets that a program could raise.
}  // namespace velmor::test
