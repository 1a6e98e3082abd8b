// One cycle of a service's poll thread for each mode, the table of what each mode does, and the
// admission of stream sessions.
#include "service/service_object.h"

#include "frame/callbacks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velmor {

std::atomic<uint32_t> session_id_counter{0};

namespace {

constexpr timeval kListenerWait = {3, 0};
// What a datagram service keeps undelivered at most: the socket layer drops what comes beyond,
// as datagrams may be dropped. Single-read connections waiting for delivery while the service
// admits no more.
constexpr int64_t kMostDatagrams = 4096;
constexpr int64_t kMostDatagramBytes = 4 << 20;
constexpr int64_t kMostSingleReads = 64;
constexpr uint32_t kLastSessionId = 0xB0000000u;
constexpr const char *kUnknownPeer = "<<Unknown>>";

using platform::SocketSet;

// Whether a session's socket was reported by the wait. Only sessions that were in the wait's
// sets count: one admitted since may hold a handle number just freed by a session that was.
bool reported(const ConnectionObject &session, const SocketSet &set) {
    return session.in_wait && set.contains(session.current_socket());
}

}  // namespace

namespace {

ModeTraits datagram_traits() {
    ModeTraits mode{};
    mode.cycle = &datagram_cycle;
    mode.wait = kListenerWait;
    mode.sessions_in_except = true;
    mode.listen_in_except = true;
    mode.keeps_wait_set = true;
    mode.most_undelivered_items = kMostDatagrams;
    mode.most_undelivered_bytes = kMostDatagramBytes;
    return mode;
}

ModeTraits stream_traits() {
    ModeTraits mode{};
    mode.cycle = &stream_cycle;
    mode.wait = kLiveWait;
    mode.sessions_in_except = true;
    // A persistent session's blocks are pieces of one byte stream: delivered newest first,
    // two of them in one batch would reach the application out of order.
    mode.oldest_first = true;
    mode.keeps_wait_set = true;
    mode.admits_sessions = true;
    mode.reports_drained = true;
    return mode;
}

ModeTraits single_read_traits() {
    ModeTraits mode{};
    mode.cycle = &single_read_cycle;
    mode.wait = kListenerWait;
    // Its sessions' urgent data is never acted on, and reported in the exception set it would
    // end every wait at once.
    mode.sessions_in_except = false;
    mode.listen_in_except = true;
    mode.lingering_closes = true;
    // Its sockets change from each wait to the next (a connection is read once, then lingers
    // and closes): keeping the wait set would cost more system calls than it saves.
    mode.keeps_wait_set = false;
    mode.item_is_connection = true;
    mode.admits_sessions = true;
    mode.most_undelivered_items = kMostSingleReads;
    mode.most_undelivered_bytes = INT64_MAX;
    return mode;
}

ModeTraits idle_traits() {
    ModeTraits mode{};
    mode.cycle = &idle_cycle;
    mode.wait = kListenerWait;
    return mode;
}

}  // namespace

const ModeTraits &traits_of(int32_t mode) {
    static const ModeTraits datagram = datagram_traits();
    static const ModeTraits stream = stream_traits();
    static const ModeTraits single_read = single_read_traits();
    static const ModeTraits idle = idle_traits();
    switch (mode) {
        case SERVICE_DATAGRAM: return datagram;
        case SERVICE_STREAM: return stream;
        case SERVICE_STREAM_ONCE: return single_read;
        default: return idle;
    }
}

uint32_t next_session_id() {
    uint32_t current = session_id_counter.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = (current > kLastSessionId - 1 ? 0 : current) + 1;
    } while (!session_id_counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

void ReadAhead::after_try(bool found) {
    if (found) {
        misses_ = 0;
        return;
    }
    misses_ = misses_ == 0 ? 1 : std::min(misses_ * 2, kMostSkipped);
    skip_ = misses_;
}

namespace {

// Reads one datagram (at most 4096 bytes) into a new item on the ready queue. Read ahead of
// the cycle's wait, it takes nothing when none is there, and says so with false.
bool take_datagram(ServiceObject &service, bool ahead_of_wait) {
    int32_t got = 0;
    Block block = read_once(service.listen_socket, service.receive_buffer, &got);
    if (ahead_of_wait && got < 0 && platform::last_call_would_block()) return false;
    // A datagram that no item can be had for is lost, as datagrams may be. (Left queued it
    // would make every following wait return at once.)
    ConnectionObject *item = ConnectionObject::create_datagram_item(service.listen_socket);
    if (!item) return true;
    const int32_t length = block ? got : 0;
    item->take_block(std::move(block), length);
    service.hand_over(item, length);
    return true;
}

}  // namespace

void datagram_cycle(ServiceObject &service) {
    // Under a stream of datagrams the next one is usually queued already, and the wait would
    // return at once: the cycle then just takes it, one system call instead of two.
    if (service.listener_nonblocking && service.read_ahead.worth_trying() &&
        !service.input_held()) {
        const bool found = take_datagram(service, true);
        service.read_ahead.after_try(found);
        if (found) return;
    }
    SocketSet read;
    SocketSet except;
    service.fill_sets(&read, &except);
    if (service.wait_for_traffic(&read, &except) <= 0) return;
    if (except.contains(service.listen_socket)) {
        service.request_stop();
        return;
    }
    if (read.contains(service.listen_socket)) take_datagram(service, false);
}

namespace {

// Peer text: the dotted-decimal address when the address has a reverse name (the name itself
// is not kept), "<<Unknown>>" otherwise.
void name_peer(ConnectionObject &session, uint32_t peer, bool named) {
    if (named) {
        platform::format_address(peer, session.peer_name, sizeof session.peer_name);
    } else {
        std::strncpy(session.peer_name, kUnknownPeer, sizeof session.peer_name - 1);
    }
    session.peer_name[sizeof session.peer_name - 1] = '\0';
}

// The rest of an admission, once the peer is named: an id, the accept callback, the list.
void let_in(ServiceObject &service, ConnectionObject *session) {
    // A callback that finished the service: no callback starts after that, and nobody is let
    // in any more.
    if (service.stopping()) {
        delete session;
        return;
    }
    session->id = next_session_id();
    if (service.accept_callback && call_filter(service.accept_callback, session, 0) == 0) {
        delete session;
        return;
    }
    service.prepend_session(session);
}

// The accepted socket (non-blocking already), prepared, as a session without id: null when
// it is refused (its buffers cannot be set, or no memory), the socket then closed.
ConnectionObject *prepare_session(ServiceObject &service, Socket accepted) {
    using platform::SocketOption;
    if (platform::set_option(accepted, SocketOption::SendBuffer, kSessionBufferSize) &&
        platform::set_option(accepted, SocketOption::ReceiveBuffer, kSessionBufferSize)) {
        if (ServiceSocket *socket = ServiceSocket::create(accepted, &service)) {
            if (ConnectionObject *session = ConnectionObject::create_session(socket, 0))
                return session;
            socket->let_go();  // on the poll thread: closed at once
            return nullptr;
        }
    }
    platform::close_socket(accepted);
    return nullptr;
}

}  // namespace

void admit(ServiceObject &service) {
    uint32_t peer = 0;
    bool exhausted = false;
    const Socket accepted = platform::accept_nonblocking(service.listen_socket, &peer, &exhausted);
    if (accepted == kNoSocket) {
        if (exhausted) service.pause_accepting();
        return;
    }
    // Refused before it got an id: the client sees its connection closed.
    ConnectionObject *session = prepare_session(service, accepted);
    if (!session) return;
    bool named = false;
    // The look-up answers at once when it is kept, or when it had to be made here; else the
    // session waits for it (complete_admissions).
    if (service.peer_names.known(peer, &named) || !service.peer_names.ask(session, peer, &named)) {
        name_peer(*session, peer, named);
        let_in(service, session);
    }
}

void complete_admissions(ServiceObject &service) {
    uint32_t peer = 0;
    bool named = false;
    while (ConnectionObject *session = service.peer_names.take_answered(&peer, &named)) {
        name_peer(*session, peer, named);
        let_in(service, session);
    }
}

void stream_cycle(ServiceObject &service) {
    SocketSet read;
    SocketSet except;
    service.fill_sets(&read, &except);
    if (service.wait_for_traffic(&read, &except) < 0) return;
    if (read.contains(service.listen_socket)) admit(service);

    platform::LockGuard guard(service.lock);
    for (ConnectionObject *session = service.sessions; session; session = service.walk_next) {
        // A callback finished the service: the sessions are left to the teardown, and no
        // closed callback starts.
        if (service.stopping()) break;
        service.walk_next = session->next;
        bool ended = reported(*session, except);
        SessionEnd end = SessionEnd::Aborted;
        if (reported(*session, read)) {
            int32_t got = 0;
            Block block = read_once(session->current_socket(), service.receive_buffer, &got);
            ConnectionObject *item = block ? session->copy_as_item() : nullptr;
            if (item) {
                item->take_block(std::move(block), got);
                service.hand_over(item, got);
            } else if (got > 0) {
                // A block that cannot be handed on would be lost from the middle of the
                // stream: the session ends instead.
                ended = true;
            } else if (except.add(session->current_socket())) {
                // Nothing came: the client finished its stream, or the connection failed.
                // With the exception set full the session is left alone; it is still
                // readable, so the next cycle reads it again.
                if (!ended && got == 0) end = SessionEnd::Finished;
                ended = true;
            }
        }
        if (ended) {
            service.report_closed(session);
            service.remove_session(session, end);
        }
    }
}

void single_read_cycle(ServiceObject &service) {
    SocketSet read;
    SocketSet except;
    service.fill_sets(&read, &except);
    if (service.wait_for_traffic(&read, &except) <= 0) return;
    if (except.contains(service.listen_socket)) {
        service.request_stop();
        return;
    }
    if (read.contains(service.listen_socket)) admit(service);

    platform::LockGuard guard(service.lock);
    for (ConnectionObject *session = service.sessions; session; session = service.walk_next) {
        service.walk_next = session->next;
        if (!reported(*session, read)) continue;
        int32_t got = 0;
        Block block = read_once(session->current_socket(), service.receive_buffer, &got);
        const int32_t length = block ? got : 0;
        session->take_block(std::move(block), length);
        service.move_to_ready(session);
    }
}

}  // namespace velmor
