// What the two backends share, for the backends' own files (posix.cpp, the posix_ wait files,
// win32.cpp and common.cpp) and nothing above them: the IPv4 address they all build, the
// reduction of a wait's sets to what it reported, and the few native steps that the verbs
// written once in common.cpp leave to each backend.
#ifndef VELMOR_PLATFORM_BACKEND_H
#define VELMOR_PLATFORM_BACKEND_H

#include "platform/platform.h"

#ifndef _WIN32
// <winsock.h> came with the public header; POSIX spreads the same over three.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>

namespace velmor::platform {

// The type of a socket call's length argument: socklen_t, or Winsock's int.
#ifdef _WIN32
using SocketLength = int;
#else
using SocketLength = socklen_t;
#endif

// The socket address of an IPv4 address (network order) and port (host order).
sockaddr_in ipv4(uint32_t address, uint16_t port);

// Reduces `set` to the entries for whose index `reported` is true, in order, and returns how
// many it kept: how a wait turns what the kernel reported (select's fd_set, poll's revents)
// into its result.
template <typename Reported>
int keep_reported(SocketSet &set, Reported reported) {
    return set.keep_where(reported);
}

// A negative time-out is refused by every wait, as Windows' select refuses it: the wait fails
// at once and reads nothing, whatever is ready.
inline bool refused(const timeval *timeout) {
    return timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0);
}

namespace native {

// One receive that never waits, whatever the socket's mode: as receive_bytes returns, and
// last_call_would_block() tells an empty socket from a failed one.
int32_t receive_pending(Socket socket, char *buffer, int32_t length);
// The message box itself, when no test has hooked it.
void message_box(const char *text, const char *caption);
// Sets the error a caller reads after a failed call (errno, or WSASetLastError).
void set_error(int error);
// The wake-up's handle: make it readable; empty it.
void wakeup_send(Socket handle);
void wakeup_drain(Socket handle);

}  // namespace native

// A call that fails before the system is asked (a refused argument, or a failure the test
// seam made): the error it gives the caller, and the failure result.
template <typename Result>
Result injected(int error, Result result) {
    native::set_error(error);
    return result;
}

}  // namespace velmor::platform

#endif
