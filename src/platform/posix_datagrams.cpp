// POSIX backend, the datagram reads: a batch in one system call (recvmmsg), one datagram with
// its sender, and the errors a datagram socket holds instead of a datagram.
#include "platform/backend.h"
#include "platform/seam.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace velmor::platform {

namespace {

Sender sender_of(const sockaddr_in &address) {
    Sender sender;
    sender.address = address.sin_addr.s_addr;
    sender.port = ntohs(address.sin_port);
    return sender;
}

}  // namespace

int32_t receive_datagrams(Socket socket, char *buffers, int32_t size, int32_t count,
                          int32_t *lengths, Sender *senders) {
    if (size < 0 || count < 1) return -1;
    // As a port-unreachable answer would fail the read.
    if (seam::should_fail(seam::Point::Receive)) return injected(ECONNREFUSED, -1);
    constexpr int kMostAtOnce = 64;
    if (count > kMostAtOnce) count = kMostAtOnce;
    iovec pieces[kMostAtOnce];
    mmsghdr messages[kMostAtOnce];
    sockaddr_in from[kMostAtOnce];
    for (int i = 0; i < count; ++i) {
        messages[i] = mmsghdr{};
        pieces[i] = iovec{buffers + static_cast<std::size_t>(i) * size, static_cast<size_t>(size)};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    for (;;) {
        // MSG_DONTWAIT: after the first datagram, what is not queued yet is not waited for.
        const int got = ::recvmmsg(socket, messages, static_cast<unsigned>(count), MSG_DONTWAIT,
                                   nullptr);
        if (got < 0 && errno == EINTR) continue;
        for (int i = 0; i < got; ++i) {
            lengths[i] = static_cast<int32_t>(messages[i].msg_len);
            senders[i] = sender_of(from[i]);
        }
        return got;
    }
}

int32_t receive_from(Socket socket, char *buffer, int32_t length, Sender *from) {
    if (length < 0) return injected(EINVAL, -1);
    if (seam::should_fail(seam::Point::Receive)) return injected(ECONNREFUSED, -1);
    for (;;) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        const ssize_t got = ::recvfrom(socket, buffer, static_cast<size_t>(length), 0,
                                       reinterpret_cast<sockaddr *>(&address), &size);
        if (got < 0 && errno == EINTR) continue;
        if (got >= 0) *from = sender_of(address);
        return static_cast<int32_t>(got);
    }
}

// A datagram socket's receive fails for nothing but the error it holds, once it is open and
// given room (EFAULT and EINVAL would be this library's own fault).
bool last_receive_was_socket_error() {
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EBADF &&
           errno != ENOTSOCK && errno != EFAULT && errno != EINVAL && errno != ENOMEM;
}

void take_socket_error(Socket socket) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
    // While IP_RECVERR's queue holds an error the socket stays "failed" to every wait; each
    // read from the queue takes one. Bounded: errors that keep coming are taken next time.
    char scratch[512];
    for (int taken = 0; taken < 64; ++taken) {
        iovec piece{scratch, sizeof scratch};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        if (::recvmsg(socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno != EINTR) break;
    }
}

}  // namespace velmor::platform
