// The listening endpoint of each service mode.
#include "service/service_object.h"

namespace velmor {

namespace {

constexpr int kDatagramBufferSize = 102400;
// The stream listener's buffer options are set, and must succeed, with the value that
// enables address reuse; accepted sessions size their own buffers.
constexpr int kStreamListenerBufferValue = 1;
constexpr int kListenBacklog = 5;

uint16_t low_port_bits(int32_t port) { return static_cast<uint16_t>(port & 0xFFFF); }

// A step that closes the socket itself also clears `listen_socket`, so that the teardown
// does not close it a second time.
int32_t close_and_fail(Socket &listen_socket) {
    platform::close_socket(listen_socket);
    listen_socket = kNoSocket;
    return -1;
}

int32_t handle_result(Socket socket) { return static_cast<int32_t>(socket); }

}  // namespace

int32_t OpenListener(int32_t mode, int32_t port, Socket &listen_socket) {
    using platform::SocketOption;
    const bool datagram = mode == SERVICE_DATAGRAM;
    if (!datagram && mode != SERVICE_STREAM && mode != SERVICE_STREAM_ONCE) return 0;

    listen_socket = datagram ? platform::open_datagram_socket() : platform::open_stream_socket();
    if (listen_socket == kNoSocket) return -1;
    // The option steps fail without closing: the socket stays in listen_socket for the
    // teardown.
    if (!platform::set_option(listen_socket, SocketOption::ReuseAddress, 1)) return -1;
    if (!platform::bind_any(listen_socket, low_port_bits(port))) return close_and_fail(listen_socket);
    const int buffer_size = datagram ? kDatagramBufferSize : kStreamListenerBufferValue;
    if (!platform::set_option(listen_socket, SocketOption::SendBuffer, buffer_size) ||
        !platform::set_option(listen_socket, SocketOption::ReceiveBuffer, buffer_size))
        return -1;
    platform::set_nonblocking(listen_socket);
    if (!datagram && !platform::listen_on(listen_socket, kListenBacklog))
        return close_and_fail(listen_socket);
    return handle_result(listen_socket);
}

}  // namespace velmor
