// A service begun on a socket the application already has: a listener that a supervisor
// handed it (so that it can be restarted without refusing clients, or run without the right
// to bind), or a datagram socket it bound itself. The socket must be of the mode's kind; once
// taken it is the service's, which closes it when finished. One that is refused stays the
// application's, open and as it was.
#include "service/service.h"

namespace velmor {

namespace {

// A failed begin ends one start of the socket layer, as BeginService's does: the caller's
// accounting is the same whichever way it begins a service.
int32_t refuse(platform::Failure why) {
    platform::end_sockets();
    return failed(why);
}

}  // namespace

int32_t begin_service_on_socket(int32_t mode, Socket socket, ConnectionFilter data_callback,
                                ConnectionFilter accept_callback,
                                ConnectionNotify closed_callback, Service **out) {
    // Sharing a port is a way to bind it, and this socket is bound already.
    if (!is_service_mode(without_flags(mode)) || asks_shared_port(mode) || socket == kNoSocket)
        return refuse(platform::Failure::InvalidArgument);
    ListenerSource source;
    source.handed = socket;
    return begin_service(mode, source, data_callback, accept_callback, closed_callback, out);
}

bool ServiceObject::take_listener(Socket handed) {
    const bool datagram = mode.reads_datagrams();
    const platform::SocketKind wanted =
        datagram ? platform::SocketKind::BoundDatagram : platform::SocketKind::Listener;
    if (platform::kind_of(handed) != wanted) {
        platform::set_failure(platform::Failure::InvalidArgument);
        return false;
    }
    // The poll thread reads it without waiting (and reads datagrams ahead of its waits).
    listener_nonblocking = platform::set_nonblocking(handed);
    listen_socket = handed;
    local_port = platform::local_port(handed);
    if (datagram) datagram_batch = make_buffer(std::size_t{kDatagramBatch} * kReadSize);
    return true;
}

}  // namespace velmor
