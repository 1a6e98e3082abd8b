// Admission: the listening endpoint of each mode, and the way of an accepted connection to a
// session (its buffers, its peer's name, its id, the accept callback, the session list).
#include "service/service.h"

#include "base/callbacks.h"

#include <cstring>

namespace velmor {

namespace {

constexpr int kDatagramBufferSize = 102400;
// The stream listener's buffer options are set, and must succeed, with the value that
// enables address reuse; accepted sessions size their own buffers.
constexpr int kStreamListenerBufferValue = 1;
constexpr const char *kUnknownPeer = "<<Unknown>>";

bool prepare(Socket socket, bool datagram, bool shared, int32_t port, bool *nonblocking) {
    using platform::SocketOption;
    if (platform::listener_reuses_address(datagram) &&
        !platform::set_option(socket, SocketOption::ReuseAddress, 1))
        return false;
    // Only sockets that all ask to share a port share it: a port held without it is refused.
    if (shared && !platform::share_port(socket)) return false;
    if (!platform::bind_any(socket, platform::low_port_bits(port))) return false;
    const int buffer_size = datagram ? kDatagramBufferSize : kStreamListenerBufferValue;
    if (!platform::set_option(socket, SocketOption::SendBuffer, buffer_size) ||
        !platform::set_option(socket, SocketOption::ReceiveBuffer, buffer_size))
        return false;
    // Its failure fails nothing here; a datagram service then just never reads ahead.
    *nonblocking = platform::set_nonblocking(socket);
    return datagram || platform::listen_on(socket, platform::listen_backlog());
}

// Peer text: the dotted-decimal address when the address has a reverse name (the name itself
// is not kept), "<<Unknown>>" otherwise.
void name_peer(ConnectionObject &session, uint32_t peer, bool named) {
    if (named) {
        platform::format_address(peer, session.peer_name.short_room(), PeerText::kInline);
    } else {
        session.peer_name.set(kUnknownPeer);
    }
}

}  // namespace

// Poll thread, once it has left its loop: a stream listener closes at once, not when the
// teardown is done. Connections that reach its backlog before it closes are reset by the
// system (on Linux, unless net.ipv4.tcp_migrate_req hands them to another service sharing the
// port), and while the service stops it accepts none: the sooner it closes, the fewer there
// are, and a service sharing the port takes the next ones. A datagram socket stays open: the
// items still being delivered answer through it. After a start that failed the listener is
// left as it is: a socket handed in stays the application's.
void ServiceObject::stop_listening() {
    if (listen_socket == kNoSocket || mode.reads_datagrams()) return;
    if (!threads_started.load(std::memory_order_acquire)) return;
    platform::close_socket(listen_socket);
    listen_socket = kNoSocket;
}

// False on failure, the socket then closed. A mode without a listener opens nothing.
bool ServiceObject::open_listener(int32_t port) {
    if (!mode.has_listener()) return true;
    const bool datagram = mode.reads_datagrams();
    listen_socket = datagram ? platform::open_datagram_socket() : platform::open_stream_socket();
    if (listen_socket == kNoSocket) return false;
    if (prepare(listen_socket, datagram, shares_port, port, &listener_nonblocking)) {
        local_port = platform::local_port(listen_socket);
        // Without it a datagram service reads one datagram at a time.
        if (datagram)
            datagram_batch = make_buffer(std::size_t{kDatagramBatch} * kReadSize);
        return true;
    }
    const platform::ErrorKept kept;
    platform::close_socket(listen_socket);
    listen_socket = kNoSocket;
    return false;
}

void ServiceObject::admit() {
    // The limit was lowered since the wait began: the client waits in the backlog.
    if (at_session_limit()) {
        free_kept_places();
        return;
    }
    uint32_t peer = 0;
    bool exhausted = false;
    const Socket accepted = platform::accept_nonblocking(listen_socket, &peer, &exhausted);
    if (accepted == kNoSocket) {
        if (exhausted) pause_accepting();
        if (!exhausted) backlog_held_by_limit = false;
        // None is left waiting, or none can be taken for now: the places kept are free (the
        // flag cleared first, so that a client who sees one free is not counted).
        free_kept_places();
        return;
    }
    if (backlog_held_by_limit) counters.waited_for_place.add();
    // Refused before it got an id: the client sees its connection closed.
    ConnectionObject *session = prepare_session(accepted);
    if (!session) return;
    bool named = false;
    // The look-up answers at once when it is kept, or when it had to be made here; else the
    // session waits for it (complete_admissions).
    if (peer_names.known(peer, &named) || !peer_names.ask(session, peer, &named)) {
        name_peer(*session, peer, named);
        let_in(session);
    }
}

// Once a place is free after the limit held the listener, the clients that waited in the backlog
// come in first, one a cycle without waiting, until an accept finds none left: so those alone
// are counted as having waited. The places freed meanwhile are kept for them (take_place) and
// show as free once that accept is made; while one is kept the wait does not block (wait_limit).
void ServiceObject::admit_waiting() {
    if (!backlog_held_by_limit || !listener_nonblocking) return;
    {
        platform::LockGuard guard(lock);
        if (listener_held()) {
            free_kept_places();
            return;
        }
    }
    admit();
}

void ServiceObject::complete_admissions() {
    uint32_t peer = 0;
    bool named = false;
    while (ConnectionObject *session = peer_names.take_answered(&peer, &named)) {
        name_peer(*session, peer, named);
        let_in(session);
    }
}

// The rest of an admission, once the peer is named: an id, the accept callback, the list.
void ServiceObject::let_in(ConnectionObject *session) {
    // A callback that finished the service: no callback starts after that, and nobody is let
    // in any more.
    if (stopping()) {
        delete session;
        return;
    }
    session->id = next_session_id();
    if (accept_callback && call_filter(accept_callback, session, 0) == 0) {
        counters.refused.add();
        delete session;
        return;
    }
    counters.admitted.add();
    // The idle limit's clocks start at its admission (the quiet time counts from the later of
    // the two, see sweep_session).
    session->life.output_moved_us = cycle_now_us;
    prepend_session(session);
}

// The accepted socket (non-blocking already), prepared, as a session without id: null when
// it is refused (its buffers cannot be set, or no memory), the socket then closed.
ConnectionObject *ServiceObject::prepare_session(Socket accepted) {
    using platform::SocketOption;
    // Keepalive is no condition of admission: without it the idle limit still holds.
    const int keepalive = keepalive_s.load(std::memory_order_relaxed);
    if (keepalive > 0) platform::keep_alive(accepted, keepalive);
    const int32_t buffer = session_buffer.load(std::memory_order_relaxed);
    if (platform::set_option(accepted, SocketOption::SendBuffer, buffer) &&
        platform::set_option(accepted, SocketOption::ReceiveBuffer, buffer)) {
        if (ServiceSocket *socket = ServiceSocket::create(accepted, this, &output_counters)) {
            socket->read_size = read_size_for_admission(buffer);
            take_place();
            if (ConnectionObject *session = ConnectionObject::create_session(socket, 0))
                return session;
            socket->let_go();  // on the poll thread: closed at once
            return nullptr;
        }
    }
    platform::close_socket(accepted);
    return nullptr;
}

}  // namespace velmor
