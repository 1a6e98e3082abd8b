// The listening endpoint of each service mode.
#include "service/service_object.h"

namespace velmor {

namespace {

constexpr int kDatagramBufferSize = 102400;
// The stream listener's buffer options are set, and must succeed, with the value that
// enables address reuse; accepted sessions size their own buffers.
constexpr int kStreamListenerBufferValue = 1;

uint16_t low_port_bits(int32_t port) { return static_cast<uint16_t>(port & 0xFFFF); }

bool prepare(Socket socket, bool datagram, int32_t port, bool *nonblocking) {
    using platform::SocketOption;
    if (platform::listener_reuses_address(datagram) &&
        !platform::set_option(socket, SocketOption::ReuseAddress, 1))
        return false;
    if (!platform::bind_any(socket, low_port_bits(port))) return false;
    const int buffer_size = datagram ? kDatagramBufferSize : kStreamListenerBufferValue;
    if (!platform::set_option(socket, SocketOption::SendBuffer, buffer_size) ||
        !platform::set_option(socket, SocketOption::ReceiveBuffer, buffer_size))
        return false;
    // Its failure fails nothing here; a datagram service then just never reads ahead.
    *nonblocking = platform::set_nonblocking(socket);
    return datagram || platform::listen_on(socket, platform::listen_backlog());
}

}  // namespace

bool open_listener(int32_t mode, int32_t port, Socket &listen_socket, bool *nonblocking) {
    const bool datagram = mode == SERVICE_DATAGRAM;
    if (!datagram && mode != SERVICE_STREAM && mode != SERVICE_STREAM_ONCE) return true;
    listen_socket = datagram ? platform::open_datagram_socket() : platform::open_stream_socket();
    if (listen_socket == kNoSocket) return false;
    if (prepare(listen_socket, datagram, port, nonblocking)) return true;
    platform::close_socket(listen_socket);
    listen_socket = kNoSocket;
    return false;
}

}  // namespace velmor
