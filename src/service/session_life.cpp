// A session's life in one place: it joins the list (admission's last step), leaves it for
// delivery (a single-read connection) or ends, its end found by the poll thread's walk and
// reported with no lock held, ending while what it has left goes out, and gone; and the idle
// limit that ends what is silent or stuck. The stages are in connection/session_stage.h.
//
// No callback runs under the service's lock: the walk, which holds it, only marks what ended,
// and report_ends calls the closed callbacks after the walk has let go of it. So a closed
// callback may wait for a lock of the application's while another thread of the application
// holds that lock and calls CloseSession, EndSession or FirstSession.
#include "service/service.h"

#include "base/callbacks.h"

#include <algorithm>
#include <cstring>

namespace velmor {

namespace {

// The idle limit is checked this often: a quarter of the limit, within these bounds.
constexpr int64_t kFewestSweepUs = 10000;
constexpr int64_t kMostSweepUs = 1000000;

// Unlinks `connection` from the list at `head`: true if it was there.
bool unlink(ConnectionObject *&head, ConnectionObject *connection) {
    for (ConnectionObject **link = &head; *link; link = &(*link)->next) {
        if (*link == connection) {
            *link = connection->next;
            connection->next = nullptr;
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- the session list: joining, leaving for delivery, gone ---------------------------

void ServiceObject::prepend_session(ConnectionObject *session) {
    platform::LockGuard guard(lock);
    session->next = sessions;
    sessions = session;
    ++session_count;
    session->in_wait = session->in_write_wait = false;
    if (!watching) return;
    if (!sessions_by_socket.put(session->current_socket(), session)) {
        stop_watching();
        return;
    }
    update_watch(session);
}

void ServiceObject::move_to_ready(ConnectionObject *session) {
    platform::LockGuard guard(lock);
    if (session == walk_next) walk_next = session->next;
    if (!unlink(sessions, session)) return;
    --session_count;
    unwatch(session);
    hand_over(session, session->data_length);
}

void ServiceObject::remove_session(ConnectionObject *session, SessionEnd end) {
    platform::LockGuard guard(lock);
    // Shut down first: the client sees the close at once, even while the poll thread waits
    // on the socket or an item still holds it. A client that finished its stream gets the
    // replies to what is still queued: its socket closes with the last of them.
    ServiceSocket *shared = session->service_socket();
    if (shared) {
        shared->mark_over();
        shared->end_reply();
    }
    if (end == SessionEnd::Aborted) {
        if (shared) {
            end_socket(shared, SocketEnd::Aborted);
        } else if (session->current_socket() != kNoSocket) {
            // A session that the application connected elsewhere owns that socket now.
            platform::shutdown_both(session->current_socket());
        }
    } else if (end == SessionEnd::Orderly && shared) {
        // As a single-read reply: the client reads the end after the last byte, and what it
        // still sends is read and dropped until it closes, so that no reset destroys the end.
        end_socket(shared, SocketEnd::ReplyOut);
    }
    if (session == walk_next) walk_next = session->next;
    if (unlink(sessions, session)) {
        --session_count;
        unwatch(session);
    }
    // Under `lock`, which every thread that removes a session holds.
    if (!mode.reads_sessions_once()) {
        const EndCause cause =
            session->life.cause == EndCause::None ? EndCause::Otherwise : session->life.cause;
        counters.ended[static_cast<int>(cause)].add();
    }
    hand_over_end(*session);
    retire(session);
}

// A session that another thread removes (CloseSession) is freed on the poll thread, between its
// callbacks: a session that a callback there got from FirstSession stays whole until that
// callback has returned, whatever other threads close meanwhile.
void ServiceObject::retire(ConnectionObject *session) {
    if (platform::current_thread_id() == poll_thread_id.load(std::memory_order_relaxed)) {
        delete session;
        return;
    }
    ConnectionObject *head = retired.load(std::memory_order_relaxed);
    do {
        session->next = head;
    } while (!retired.compare_exchange_weak(head, session, std::memory_order_release,
                                            std::memory_order_relaxed));
    wakeup.trigger();
}

// Queued like an item, the end comes to the dispatcher after every item of the session that
// was queued before it, and no item of the session is queued after it: the session is gone.
void ServiceObject::hand_over_end(const ConnectionObject &session) {
    if (!drained_callback.load(std::memory_order_acquire) || delivery_ended() || stopping())
        return;
    ConnectionObject *end = ConnectionObject::create_client();
    if (!end) return;  // without memory the report is lost, never an item
    end->end_of_session = true;
    end->id = session.id;
    end->peer_name.set(session.peer_name.get());
    push_ready(end);
    // CloseSession ends sessions from other threads, which cannot use data_pending.
    if (platform::current_thread_id() == poll_thread_id.load(std::memory_order_relaxed)) {
        data_pending = true;
    } else if (inline_callbacks) {
        wakeup.trigger();
    } else {
        data_ready_event.signal();
    }
}

// Word for the room callback, queued like an item: an object that shares the session's socket,
// so that the callback may Post on it whatever becomes of the session meanwhile. It counts among
// the session's undelivered items: a session whose client finished its stream is not gone while
// the callback that may post the rest of its reply is still to come.
void ServiceObject::hand_over_room(const ConnectionObject &session) {
    if (!room_callback.load(std::memory_order_acquire) || delivery_ended() || stopping()) return;
    ServiceSocket *shared = session.service_socket();
    ConnectionObject *room = ConnectionObject::create_session(shared, session.id);
    if (!room) return;  // without memory the word is lost, as the callback only hurries output
    shared->hold();
    shared->count_queued();
    room->counted = true;
    room->room_signal = true;
    room->peer_name.set(session.peer_name.get());
    push_ready(room);
    data_pending = true;
}

// ---- the end found, reported, and the ending -----------------------------------------------

void ServiceObject::end_found(ConnectionObject *session, SessionEnd end) {
    platform::LockGuard guard(lock);
    if (session->life.reporting()) return;
    session->life.stage = SessionStage::Reporting;
    session->life.end = end;
    if (ServiceSocket *shared = session->service_socket()) {
        shared->mark_over();
        // A client that finished its stream still gets the rest of the reply.
        if (end != SessionEnd::Finished) shared->end_reply();
        // An aborted session is shut down before its closed callback, not after: a reply an
        // item sends meanwhile must fail, not reach a client the service has already given up.
        if (end == SessionEnd::Aborted) end_socket(shared, SocketEnd::Aborted);
    }
    if (watching) update_watch(session);
    session->life.next_to_report = ends_to_report;
    ends_to_report = session;
}

void ServiceObject::report_ends() {
    while (ConnectionObject *session = ends_to_report) {
        // A callback finished the service: no callback starts after that, and the sessions
        // are left to the teardown.
        if (stopping()) {
            ends_to_report = nullptr;
            return;
        }
        ends_to_report = session->life.next_to_report;
        session->life.next_to_report = nullptr;
        // A session that EndSession ended in order gets its closed callback as one whose
        // client finished; and so does one whose end the walk found.
        if (closed_callback) call_notify(closed_callback, session);
        after_report(session);
    }
}

void ServiceObject::after_report(ConnectionObject *session) {
    platform::LockGuard guard(lock);
    if (session->life.end != SessionEnd::Finished || has_nothing_left(*session)) {
        remove_session(session, session->life.end);
        return;
    }
    // The client finished its stream but still reads: what is queued and what its items
    // still post go out before the session is gone.
    session->life.stage = SessionStage::Ending;
    if (watching) update_watch(session);
}

// The items first: an item (or a room callback) posts before it counts as delivered, so once
// none is left, what they posted is seen queued.
bool ServiceObject::has_nothing_left(const ConnectionObject &session) {
    const ServiceSocket *shared = session.service_socket();
    return !shared || (shared->undelivered() == 0 && !shared->has_output());
}

void ServiceObject::finish_endings() {
    platform::LockGuard guard(lock);
    for (ConnectionObject *session = sessions; session; session = walk_next) {
        walk_next = session->next;
        if (!session->life.ending() || !has_nothing_left(*session)) continue;
        if (session->life.end == SessionEnd::Orderly) {
            // Its client reads the end first, then its closed callback comes (report_ends).
            if (ServiceSocket *shared = session->service_socket())
                end_socket(shared, SocketEnd::ReplyOut);
            end_found(session, SessionEnd::Orderly);
        } else {
            remove_session(session, session->life.end);
        }
    }
}

int32_t ServiceObject::EndSession(uint32_t id) {
    if (!mode.reports_drained()) return failed(platform::Failure::InvalidArgument);
    platform::LockGuard guard(lock);
    for (ConnectionObject *session = sessions; session; session = session->next) {
        if (session->GetId() != id) continue;
        if (!session->life.is_read()) {
            if (session->life.end != SessionEnd::Finished) continue;
            // Its client finished its stream, and the session ends once its reply is out: the
            // reply is complete now, and no more room callbacks come for it.
            ServiceSocket *shared = session->service_socket();
            if (!shared || !shared->reply_open()) continue;
            shared->end_reply();
            return 0;
        }
        session->life.stage = SessionStage::Ending;
        session->life.end = SessionEnd::Orderly;
        note_cause(session, EndCause::EndSession);
        ServiceSocket *shared = session->service_socket();
        if (shared) {
            shared->mark_over();
            shared->end_reply();
        }
        // The poll thread stops reading it and ends it once it has nothing left.
        endings_to_check.store(true, std::memory_order_release);
        if (shared) {
            watch_again(shared);
        } else {
            look_at_sessions_again();
        }
        return 0;
    }
    return failed(platform::Failure::NoSocket);
}

// ---- the idle limit ----------------------------------------------------------------------

void ServiceObject::read_cycle_clock() {
    const int64_t limit_us = int64_t{idle_limit_ms.load(std::memory_order_relaxed)} * 1000;
    if (limit_us == 0) {
        idle_limit_us = 0;
        cycle_now_us = 0;
        return;
    }
    cycle_now_us = platform::monotonic_us();
    if (limit_us == idle_limit_us) return;
    // A new limit counts from now: what came before it was never timed.
    idle_limit_us = limit_us;
    next_sweep_us = cycle_now_us;
    platform::LockGuard guard(lock);
    for (ConnectionObject *session = sessions; session; session = session->next)
        session->life.output_moved_us = cycle_now_us;
    for (ServiceSocket *socket = flushing; socket; socket = socket->next)
        socket->output_moved_us = cycle_now_us;
}

bool ServiceObject::sweep_due() { return idle_limit_us > 0 && cycle_now_us >= next_sweep_us; }

void ServiceObject::sweep_idle() {
    next_sweep_us = cycle_now_us + std::clamp(idle_limit_us / 4, kFewestSweepUs, kMostSweepUs);
    {
        platform::LockGuard guard(lock);
        for (ConnectionObject *session = sessions; session; session = walk_next) {
            walk_next = session->next;
            sweep_session(session, idle_limit_us);
        }
    }
    sweep_flushing(idle_limit_us);
}

void ServiceObject::sweep_session(ConnectionObject *session, int64_t limit_us) {
    SessionLife &life = session->life;
    if (life.reporting() || !session->service_socket()) return;
    const bool has_output = session->service_socket()->has_output();
    if (has_output && !life.output_seen) {
        // Output queued since the last look: its time runs from now.
        life.output_seen = true;
        life.output_moved_us = cycle_now_us;
        return;
    }
    if (!has_output) {
        life.output_seen = false;
        // An ending session with nothing queued waits only for its items' delivery.
        if (life.ending()) return;
    }
    // Output that went out is no silence: with none queued, the quiet time runs from the later
    // of the last block received and the last output sent.
    const int64_t since_us =
        has_output ? life.output_moved_us : std::max(life.received_us, life.output_moved_us);
    if (cycle_now_us - since_us < limit_us) return;
    note_cause(session, EndCause::IdleLimit);
    if (mode.reads_sessions_once()) {
        // A connection whose read never came is delivered as one that came empty, and ends as
        // every single-read connection ends.
        session->take_block(nullptr, 0);
        move_to_ready(session);
        return;
    }
    if (life.ending() && life.end == SessionEnd::Finished) {
        // Its closed callback came when its client finished: it just goes, its queue dropped.
        remove_session(session, SessionEnd::Aborted);
        return;
    }
    end_found(session, SessionEnd::Aborted);
}

// A socket whose session is gone and whose last output does not move is closed, its queue
// dropped.
void ServiceObject::sweep_flushing(int64_t limit_us) {
    ServiceSocket **link = &flushing;
    while (ServiceSocket *socket = *link) {
        if (cycle_now_us - socket->output_moved_us < limit_us) {
            link = &socket->next;
            continue;
        }
        *link = socket->next;
        end_socket(socket, SocketEnd::Aborted);
        settle(socket);
    }
}

}  // namespace velmor
