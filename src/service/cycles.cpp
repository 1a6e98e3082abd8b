// One cycle of a service's poll thread, for each mode, and the admission of stream sessions.
#include "service/service_object.h"

#include <algorithm>
#include <cstring>

namespace velmor {

std::atomic<uint32_t> session_id_counter{0};

namespace {

constexpr timeval kDatagramWait = {3, 0};
constexpr timeval kStreamWait = {1, 500};
constexpr timeval kSingleReadWait = {3, 0};
constexpr int kSessionBufferSize = 4096;
constexpr uint32_t kLastSessionId = 0xB0000000u;
constexpr const char *kUnknownPeer = "<<Unknown>>";

using platform::SocketSet;

// Peer text: the dotted-decimal address when the address has a reverse name (the name itself
// is not kept), "<<Unknown>>" otherwise.
void name_peer(ServiceObject &service, ConnectionObject &session, uint32_t peer) {
    if (service.reverse_names.has_name(peer)) {
        platform::format_address(peer, session.peer_name, sizeof session.peer_name);
    } else {
        std::strncpy(session.peer_name, kUnknownPeer, sizeof session.peer_name - 1);
    }
    session.peer_name[sizeof session.peer_name - 1] = '\0';
}

// Whether a session's socket was reported by the wait. Only sessions that were in the wait's
// sets count: one admitted since may hold a handle number just freed by a session that was.
bool reported(const ConnectionObject &session, const SocketSet &set) {
    return session.in_wait && set.contains(session.current_socket());
}

}  // namespace

bool ReverseNames::has_name(uint32_t address) {
    const int64_t now = platform::monotonic_us();
    for (const Answer &answer : answers_) {
        if (answer.until_us > now && answer.address == address) return answer.named;
    }
    Answer &replaced = answers_[oldest_];
    oldest_ = (oldest_ + 1) % kAnswers;
    replaced.address = address;
    replaced.named = platform::has_reverse_name(address);
    // From when the answer came: a slow look-up still gets its full second.
    replaced.until_us = platform::monotonic_us() + kKeptUs;
    return replaced.named;
}

uint32_t NextSessionId() {
    uint32_t current = session_id_counter.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = (current > kLastSessionId - 1 ? 0 : current) + 1;
    } while (!session_id_counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

namespace {

// Reads one datagram (at most 4096 bytes) into a new item on the ready queue. Read ahead of
// the cycle's wait, it takes nothing when none is there, and says so with false.
bool take_datagram(ServiceObject &service, bool ahead_of_wait) {
    const int32_t got =
        platform::receive_bytes(service.listen_socket, service.receive_buffer, kReadSize);
    if (ahead_of_wait && got < 0 && platform::last_call_would_block()) return false;
    // A datagram that no item can be had for is lost, as datagrams may be. (Left queued it
    // would make every following wait return at once.)
    ConnectionObject *item = ConnectionObject::create();
    if (!item) return true;
    // The item never waits among the sessions: it goes straight to the ready queue.
    item->socket.store(service.listen_socket, std::memory_order_relaxed);
    KeepBlock(service, *item, got);
    service.QueueReady(item);
    return true;
}

}  // namespace

void ReadAhead::after_try(bool found) {
    if (found) {
        misses_ = 0;
        return;
    }
    misses_ = misses_ == 0 ? 1 : std::min(misses_ * 2, kMostSkipped);
    skip_ = misses_;
}

int32_t DatagramCycle(ServiceObject &service) {
    // Under a stream of datagrams the next one is usually queued already, and the wait would
    // return at once: the cycle then just takes it, one system call instead of two.
    if (service.read_ahead.worth_trying()) {
        const bool found = take_datagram(service, true);
        service.read_ahead.after_try(found);
        if (found) return 0;
    }
    SocketSet read;
    SocketSet except;
    service.fill_sets(&read, &except, true, true);
    if (service.wait_for_traffic(&read, &except, kDatagramWait) <= 0) return 0;
    if (except.contains(service.listen_socket)) {
        service.request_stop();
        return 0;
    }
    if (read.contains(service.listen_socket)) take_datagram(service, false);
    return 0;
}

void Admit(ServiceObject &service) {
    uint32_t peer = 0;
    bool exhausted = false;
    const Socket accepted = platform::accept_on(service.listen_socket, &peer, &exhausted);
    if (accepted == kNoSocket) {
        if (exhausted) service.pause_accepting();
        return;
    }
    platform::set_nonblocking(accepted);
    using platform::SocketOption;
    ConnectionObject *session = nullptr;
    if (!platform::set_option(accepted, SocketOption::SendBuffer, kSessionBufferSize) ||
        !platform::set_option(accepted, SocketOption::ReceiveBuffer, kSessionBufferSize) ||
        !(session = ConnectionObject::create())) {
        // Refused before it got an id: the client sees its connection closed.
        platform::close_socket(accepted);
        return;
    }
    name_peer(service, *session, peer);
    session->socket.store(accepted, std::memory_order_relaxed);
    session->id = NextSessionId();
    if (service.accept_callback && call_filter(service.accept_callback, session, 0) == 0) {
        delete session;
        return;
    }
    service.PrependSession(session);
}

int32_t StreamCycle(ServiceObject &service) {
    SocketSet read;
    SocketSet except;
    // The listening socket is left out of the exception set: a persistent-session service
    // stops only when it is released.
    service.fill_sets(&read, &except, true, false);
    if (service.wait_for_traffic(&read, &except, kStreamWait) < 0) return 0;
    if (read.contains(service.listen_socket)) Admit(service);

    platform::LockGuard guard(service.lock);
    for (ConnectionObject *session = service.sessions, *next; session; session = next) {
        next = session->next;
        bool ended = reported(*session, except);
        if (reported(*session, read)) {
            if (ReadStep(service, *session) > 0) {
                ConnectionObject *item = session->copy_as_item();
                // A block that cannot be handed on would be lost from the middle of the
                // stream: the session ends instead.
                if (item) {
                    service.QueueReady(item);
                } else {
                    ended = true;
                }
            } else if (except.add(session->current_socket())) {
                // Nothing came: closed or failed. With the exception set full the session
                // is left alone; it is still readable, so the next cycle reads it again.
                ended = true;
            }
        }
        if (ended) {
            if (service.closed_callback) call_notify(service.closed_callback, session);
            service.RemoveSession(session);
        }
    }
    return 0;
}

int32_t SingleReadCycle(ServiceObject &service) {
    SocketSet read;
    SocketSet except;
    // A session's exceptional state (urgent data) is never acted on here, so its socket is
    // left out of the exception set: reported there, it would end every wait at once and
    // spin the poll thread until the client sent ordinary data.
    service.fill_sets(&read, &except, false, true);
    if (service.wait_for_traffic(&read, &except, kSingleReadWait) <= 0) return 0;
    if (except.contains(service.listen_socket)) {
        service.request_stop();
        return 0;
    }
    if (read.contains(service.listen_socket)) Admit(service);

    platform::LockGuard guard(service.lock);
    for (ConnectionObject *session = service.sessions, *next; session; session = next) {
        next = session->next;
        if (!reported(*session, read)) continue;
        ReadStep(service, *session);
        service.MoveToReady(session);
    }
    return 0;
}

}  // namespace velmor
