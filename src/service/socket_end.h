// The steps of a service socket's life after its session, which end_socket (socket_end.cpp)
// takes it through.
#ifndef VELMOR_SOCKET_END_H
#define VELMOR_SOCKET_END_H

namespace velmor {

enum class SocketEnd {
    Aborted,    // both directions shut down: the client sees the close at once
    ReplyOut,   // a single-read reply is out: the sending side is shut down, and the socket
                // lingers once given back
    GivenBack,  // its last holder let go of it
    Closed,     // out of the waits and closed: its number may be reused from now on
};

}  // namespace velmor

#endif
