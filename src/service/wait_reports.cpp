// What a poll thread's wait reported, read: the listening socket (an admission, or the
// datagrams queued), and each reported session, sent what it has room for and read; then the
// hand-over of what was read to the dispatcher.
#include "service/service.h"

#include <algorithm>

namespace velmor {

namespace {

using platform::SocketSet;

// Whether a session's socket was reported by the wait. Only sessions that were in the wait's
// sets count: one admitted since may hold a handle number just freed by a session that was.
bool reported(const ConnectionObject &session, const SocketSet &set) {
    return session.in_wait && set.contains(session.current_socket());
}

// The most one read of the session takes: the session buffer it was admitted with.
int32_t read_size_of(const ConnectionObject &session) {
    const ServiceSocket *shared = session.service_socket();
    return shared ? shared->read_size : kReadSize;
}

}  // namespace

// ---- what the wait reported --------------------------------------------------------------

void ServiceObject::read_listener() {
    if (mode.reads_datagrams()) {
        take_datagrams(false);
        return;
    }
    // One connection per wait: accepting every pending one (until a call finds none) was
    // measured slower with few clients, as the call that finds none delays the next wait; a
    // burst is taken over the following waits, which return at once while it lasts.
    admit();
}

bool ServiceObject::take_datagrams(bool ahead_of_wait) {
    // A datagram sent after SetOption returned is read at its size, also when the wait under
    // way at the call reported it.
    apply_size_options();
    // As many as are queued, within the batch and the room left under the service's bounds.
    int32_t lengths[kDatagramBatch];
    platform::Sender senders[kDatagramBatch];
    const int32_t size = datagram_read_size;
    char *buffers = datagram_batch    ? datagram_batch.get()
                    : datagram_single ? datagram_single.get()
                                      : receive_buffer;
    const int64_t room = undelivered.room_as_last_seen(mode.most_undelivered_items,
                                                       mode.most_undelivered_bytes, size);
    const int32_t most =
        datagram_batch ? static_cast<int32_t>(std::min<int64_t>(room, kDatagramBatch)) : 1;
    int32_t count = -1;
    // An error the socket held (the answer of a port that a reply could not reach) is no
    // datagram: it is taken from the socket, whose waits would report it again and again, and
    // the read goes on to what is queued behind it. A socket left blocking is not read again
    // blind: the read would wait for the next datagram.
    for (int tries = 0; tries < kDatagramBatch && count < 0; ++tries) {
        count = platform::receive_datagrams(listen_socket, buffers, size, most, lengths,
                                            senders);
        if (count >= 0 || !platform::last_receive_was_socket_error()) break;
        platform::take_socket_error(listen_socket);
        if (!listener_nonblocking) return false;
    }
    if (count < 0) {
        if (platform::last_call_would_block() || platform::last_receive_was_socket_error()) {
            // A wait that reported the socket with nothing to read saw an error it holds.
            if (!ahead_of_wait) platform::take_socket_error(listen_socket);
            return false;
        }
        // Any other failed read (Windows: a datagram longer than the read, which is gone) is
        // delivered as an item without data, as a read that came empty.
        count = 1;
        lengths[0] = -1;
    }
    uint64_t bytes = 0;
    for (int32_t i = 0; i < count; ++i) {
        hand_over_datagram(buffers + static_cast<std::size_t>(i) * size, lengths[i], senders[i]);
        if (lengths[i] > 0) bytes += static_cast<uint64_t>(lengths[i]);
    }
    // Counted once a batch.
    counters.datagrams_read.add(static_cast<uint64_t>(count));
    counters.bytes_read.add(bytes);
    return true;
}

void ServiceObject::hand_over_datagram(const char *bytes, int32_t got,
                                       const platform::Sender &sender) {
    ConnectionObject *item =
        ConnectionObject::create_datagram_item(listen_socket, bytes, got, sender);
    // Without the memory for its bytes the datagram comes as an item without data, as a read
    // that came empty; one that no item at all can be had for is lost, as datagrams may be.
    // (Left queued it would make every following wait return at once.)
    if (!item && got > 0)
        item = ConnectionObject::create_datagram_item(listen_socket, bytes, 0, sender);
    if (!item) {
        counters.datagrams_dropped.add();
        return;
    }
    hand_over(item, item->data_length);
}

// After a wait on whole sets every session is looked up in them, in list order; after a
// watched wait only the sessions of its reports are looked at, in the order reported.
void ServiceObject::walk_reported(Reported *reported) {
    platform::LockGuard guard(lock);
    // A callback finished the service: the sessions are left to the teardown, and no closed
    // callback starts.
    if (reported->watched_reports > 0) {
        for (int i = 0; i < reported->watched_reports && !stopping(); ++i)
            take_watched_report(waiter.report(i), reported);
        return;
    }
    for (ConnectionObject *session = sessions; session && !stopping(); session = walk_next) {
        walk_next = session->next;
        session_reported(session, report_in_sets(*session, reported->sets),
                         reported->room_to_end);
    }
}

platform::SocketWaiter::Report ServiceObject::report_in_sets(const ConnectionObject &session,
                                                             const WaitSets &sets) {
    platform::SocketWaiter::Report report;
    report.socket = session.current_socket();
    report.readable = reported(session, sets.read);
    report.urgent = reported(session, sets.except);
    report.writable = session.in_write_wait && sets.write.contains(report.socket);
    return report;
}

// A report of the watch names a socket, whose session may have ended since; a socket that no
// session has is one still flushing, or one whose session ended since it was watched.
void ServiceObject::take_watched_report(const platform::SocketWaiter::Report &report,
                                        Reported *reported) {
    if (report.socket == kNoSocket || report.socket == listen_socket) return;
    ConnectionObject *session = sessions_by_socket.at(report.socket);
    if (session && session->current_socket() == report.socket) {
        session_reported(session, report, reported->room_to_end);
    } else {
        unclaimed_report(report, reported);
    }
}

void ServiceObject::session_reported(ConnectionObject *session,
                                     const platform::SocketWaiter::Report &report,
                                     bool room_to_end) {
    if (report.writable && session->in_write_wait && !send_output(session)) return;
    // Under the watch, what was posted or delivered since the wait may hold the session now:
    // it is read only if it still may be. (A wait on sets marked it as it filled them.)
    if (watching) update_watch(session);
    const bool readable = report.readable && session->in_wait;
    const bool urgent = report.urgent && session->in_wait;
    if (!readable && !urgent) return;
    if (mode.reads_sessions_once()) {
        // Urgent data of a single-read session is never waited on: only a read counts.
        read_single(session);
        return;
    }
    read_persistent(session, readable, urgent, room_to_end);
    // The read may have ended the session, or brought it to its bound.
    if (watching && sessions_by_socket.at(report.socket) == session) update_watch(session);
}

// `room_to_end`: a session whose read finds nothing ends only while the exception set has
// room for it; otherwise it is left alone, still readable, and the next cycle reads it again.
void ServiceObject::read_persistent(ConnectionObject *session, bool readable, bool urgent,
                                    bool room_to_end) {
    bool ended = urgent;
    SessionEnd end = SessionEnd::Aborted;
    EndCause cause = EndCause::Otherwise;
    if (readable) {
        int32_t got = 0;
        Block block =
            read_once(session->current_socket(), read_buffer(), read_size_of(*session), &got);
        ConnectionObject *item = block ? session->copy_as_item() : nullptr;
        if (got > 0) counters.bytes_read.add(static_cast<uint64_t>(got));
        if (item) {
            session->life.received_us = cycle_now_us;
            item->take_block(std::move(block), got);
            hand_over(item, got);
        } else if (got > 0) {
            // A block that cannot be handed on would be lost from the middle of the stream:
            // the session ends instead.
            ended = true;
        } else if (room_to_end) {
            // Nothing came: the client finished its stream, or the connection failed. A reset
            // that a reply's send on another thread took first leaves this read only the end:
            // that session is gone as a reset one is, not kept for replies that cannot go out.
            if (!ended && got < 0) {
                cause = cause_of_failure();
            } else if (!ended && platform::end_was_a_loss(session->current_socket())) {
                cause = EndCause::Reset;
            } else if (!ended) {
                end = SessionEnd::Finished;
                cause = EndCause::Client;
            }
            ended = true;
        }
    }
    if (!ended) return;
    note_cause(session, cause);
    end_found(session, end);
}

void ServiceObject::read_single(ConnectionObject *session) {
    int32_t got = 0;
    Block block =
        read_once(session->current_socket(), read_buffer(), read_size_of(*session), &got);
    const int32_t length = block ? got : 0;
    if (length > 0) counters.bytes_read.add(static_cast<uint64_t>(length));
    session->take_block(std::move(block), length);
    move_to_ready(session);
}

// A send that fails drops the queue, and the session ends at once, as a failed read ends it:
// nothing may follow the lost bytes, and a client waiting for them would wait for ever, since a
// send can fail with the socket still open and nothing for a read to find.
bool ServiceObject::send_output(ConnectionObject *session) {
    ServiceSocket &socket = *session->service_socket();
    const int64_t queued_before = socket.output_bytes();
    bool fell_below_mark = false;
    if (socket.send_output(&fell_below_mark) == OutputQueue::Flushed::Failed) {
        note_cause(session, cause_of_failure());
        // Its closed callback came when its client finished: it just goes, as at the idle limit.
        if (session->life.ending() && session->life.end == SessionEnd::Finished) {
            remove_session(session, SessionEnd::Aborted);
        } else {
            end_found(session, SessionEnd::Aborted);
        }
        return false;
    }
    if (socket.output_bytes() != queued_before) session->life.output_moved_us = cycle_now_us;
    if (fell_below_mark && socket.reply_open()) hand_over_room(*session);
    if (session->life.ending() && !socket.has_output())
        endings_to_check.store(true, std::memory_order_relaxed);
    return true;
}

// ---- the hand-over -----------------------------------------------------------------------

// Any thread may push (the poll thread's items, another thread's CloseSession end); the
// dispatcher takes the whole stack.
void ServiceObject::push_ready(ConnectionObject *item) {
    ConnectionObject *head = ready.load(std::memory_order_relaxed);
    do {
        item->next = head;
    } while (!ready.compare_exchange_weak(head, item));
}

void ServiceObject::hand_over(ConnectionObject *item, int32_t bytes) {
    if (delivery_ended()) {
        if (mode.reads_datagrams()) counters.datagrams_dropped.add();
        delete item;
        return;
    }
    undelivered.count_queued(bytes);
    push_ready(item);
    // Every item wakes the dispatcher, one without data too (a probe that connected and
    // closed, an empty datagram): it holds a descriptor or a place until it is delivered.
    data_pending = true;
}

void ServiceObject::drop_if_delivery_ended() {
    if (!delivery_ended() || !ready.load(std::memory_order_relaxed)) return;
    // Queued before the dispatcher ended; never to be delivered.
    for (ConnectionObject *item = take_ready(); item;) {
        ConnectionObject *next = item->next;
        if (item->is_input()) undelivered.count_dropped(item->data_length);
        if (item->is_input() && mode.reads_datagrams()) counters.datagrams_dropped.add();
        delete item;
        item = next;
    }
}

}  // namespace velmor
