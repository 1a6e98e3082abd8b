// The service's poll thread: its loop, the one cycle every mode goes through (wait, then read
// what the wait reported), the hand-over of what it read, and the end of a socket's life.
// Admission is in admission.cpp; a session's life (the list, its end), in session_life.cpp;
// what differs between modes, in modes.h.
#include "service/service.h"

#include "base/callbacks.h"

#include <algorithm>
#include <new>

namespace velmor {

namespace {

constexpr int64_t kAcceptPauseUs = 100000;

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

// ---- the loop ----------------------------------------------------------------------------

void ServiceObject::poll_body(void *argument) {
    ServiceObject &service = *static_cast<ServiceObject *>(argument);
    service.poll_thread_id.store(platform::current_thread_id(), std::memory_order_relaxed);
    service.start_watching();
    while (service.IsRunning()) {
        service.cycle();
        service.wake_dispatcher();
    }
    // Items that will never be delivered.
    destroy_list(service.take_ready());
    service.poll_finished.store(1, std::memory_order_release);
    service.data_ready_event.signal();
    service.end_thread(service.poll_thread, service.dispatcher_thread,
                       &service.dispatcher_done_event);
}

void ServiceObject::cycle() {
    apply_size_options();
    if (read_ahead_of_wait()) return;
    Reported reported{wait_sets};
    const int count = wait_for_traffic(&reported);
    read_cycle_clock();
    if (count > 0) {
        // Only a mode whose listening socket is waited on for it finds it here.
        if (reported.listener_urgent) {
            request_stop();
            return;
        }
        walk_reported(&reported);
        if (flushing) flush_ended(reported.sets.write);
        if (watching && lingering.next_deadline_us() >= 0) {
            reported.sets.lingering.sort_for_lookup();
            lingering.close_finished(reported.sets.lingering);
        }
        // What the walk read goes to the dispatcher before anything else: an admission (several
        // system calls) or a closed callback would delay every reply by that much. (Inline,
        // its callbacks so come before the closed callbacks of the ends the walk found.)
        wake_dispatcher();
    }
    // What other threads and the walk left for after it, each with no lock held.
    if (endings_to_check.load(std::memory_order_relaxed) &&
        endings_to_check.exchange(false, std::memory_order_acquire))
        finish_endings();
    if (sweep_due()) sweep_idle();
    report_ends();
    if (count > 0 && reported.listener_readable) read_listener();
}

void ServiceObject::wake_dispatcher() {
    if (!data_pending) return;
    data_pending = false;
    if (inline_callbacks) {
        if (!delivery_ended()) deliver_ready();
        return;
    }
    data_ready_event.signal();
}

// Under a stream of datagrams the next one is usually queued already, and the wait would
// return at once: the cycle then just takes it, one system call instead of two.
bool ServiceObject::read_ahead_of_wait() {
    if (!mode.reads_ahead() || !listener_nonblocking || !read_ahead.worth_trying() ||
        input_held())
        return false;
    const bool found = take_datagrams(true);
    read_ahead.after_try(found);
    return found;
}

void ReadAhead::after_try(bool found) {
    if (found) {
        misses_ = 0;
        return;
    }
    misses_ = misses_ == 0 ? 1 : std::min(misses_ * 2, kMostSkipped);
    skip_ = misses_;
}

// ---- the wait ----------------------------------------------------------------------------

platform::SocketWaiter::Watch ServiceObject::wanted(const ConnectionObject &session) const {
    // A session without its service's socket is not the service's to read: the application
    // closed it, or connected it elsewhere, and its socket is the application's connection.
    const ServiceSocket *shared = session.service_socket();
    if (!shared) return {};
    // A session whose items wait for delivery at their bound is not read until the
    // dispatcher has taken some, nor one whose replies wait above their mark until the
    // client has read some: its client is slowed by flow control, and only it.
    const bool has_output = shared->has_output();
    const bool held = shared->at_bound() || (has_output && shared->output_above_mark());
    platform::SocketWaiter::Watch watch;
    watch.read = !held && session.life.is_read();
    watch.urgent = watch.read && mode.watches_urgent_data();
    watch.write = has_output;
    return watch;
}

void ServiceObject::fill_sets(WaitSets *sets) {
    platform::LockGuard guard(lock);
    for (ConnectionObject *session = sessions; session; session = session->next) {
        const Socket socket = session->current_socket();
        const platform::SocketWaiter::Watch watch = wanted(*session);
        session->in_wait = watch.read && sets->read.add(socket);
        if (session->in_wait && watch.urgent) sets->except.add(socket);
        session->in_write_wait = watch.write && sets->write.add(socket);
    }
    for (ServiceSocket *socket = flushing; socket; socket = socket->next)
        sets->write.add(socket->handle());
    if (listen_socket == kNoSocket) return;
    if (!listener_held()) sets->read.add(listen_socket);
    if (mode.listener_exception_stops) sets->except.add(listen_socket);
}

bool ServiceObject::listener_held() {
    if (input_held()) return true;
    if (!mode.admits_sessions()) return false;
    if (at_session_limit()) return true;
    // With the session limit above it, the look-ups under way can fill their list: the next
    // client waits in the backlog until one is answered.
    if (peer_names.full()) return true;
    return accepting_paused();
}

bool ServiceObject::input_held() {
    // Once delivery has ended nothing is queued any more: what is read is dropped.
    return mode.most_undelivered_items != 0 && !delivery_ended() &&
           undelivered.hold_if_full(mode.most_undelivered_items, mode.most_undelivered_bytes);
}

void ServiceObject::pause_accepting() {
    accept_resume_us = platform::monotonic_us() + kAcceptPauseUs;
}

bool ServiceObject::accepting_paused() {
    if (accept_resume_us == 0) return false;
    if (platform::monotonic_us() < accept_resume_us) return true;
    accept_resume_us = 0;
    return false;
}

int ServiceObject::wait_for_traffic(Reported *reported) {
    if (watching) prepare_watched_wait();
    // The preparation may have found the set unable to follow: this wait is then on sets.
    return watching ? wait_watched(reported) : wait_on_sets(reported);
}

int ServiceObject::wait_on_sets(Reported *reported) {
    WaitSets &sets = reported->sets;
    fill_sets(&sets);
    // Only single-read connections linger; for the other modes this set stays empty.
    SocketSet &closing = sets.lingering;
    lingering.watch(&closing);
    const timeval limit = wait_limit();
    const int count = waiter.wait(&sets.read, &sets.except, &limit, &wakeup,
                                  closing.size() > 0 ? &closing : nullptr,
                                  sets.write.size() > 0 ? &sets.write : nullptr);
    // The walk and the closes look every socket they waited on up in what was reported.
    if (count >= 0) {
        sets.read.sort_for_lookup();
        sets.except.sort_for_lookup();
        sets.write.sort_for_lookup();
        closing.sort_for_lookup();
    }
    after_wait(closing);
    if (count <= 0) return count;
    reported->listener_readable = sets.read.contains(listen_socket);
    reported->listener_urgent = sets.except.contains(listen_socket);
    reported->room_to_end = !sets.except.full();
    return count;
}

void ServiceObject::prepare_watched_wait() {
    if (watches_to_check.load(std::memory_order_relaxed) &&
        watches_to_check.exchange(false, std::memory_order_acquire))
        recheck_watches();
    watch_listener();
}

// The lingering sockets are in the watch (settle puts them there): the walk collects their
// reports, and after_wait closes those whose time is up.
int ServiceObject::wait_watched(Reported *reported) {
    const timeval limit = wait_limit();
    const int count = waiter.wait_watched(&limit, &wakeup);
    after_wait(SocketSet{});
    if (count <= 0) return count;
    reported->watched_reports = count;
    int urgent_reports = 0;
    for (int i = 0; i < count; ++i) {
        const platform::SocketWaiter::Report report = waiter.report(i);
        urgent_reports += report.urgent;
        if (report.socket != listen_socket) continue;
        reported->listener_readable = report.readable;
        reported->listener_urgent = report.urgent;
    }
    // As a whole exception set would be: see read_persistent.
    reported->room_to_end = urgent_reports < wait_sets.except.capacity();
    return count;
}

timeval ServiceObject::wait_limit() {
    int64_t limit_us = platform::to_us(mode.wait);
    if (accept_resume_us != 0) limit_us = std::min(limit_us, kAcceptPauseUs);
    const int64_t admission_due_us = peer_names.next_deadline_us();
    const int64_t linger_due_us = lingering.next_deadline_us();
    const int64_t sweep_due_us = idle_limit_us > 0 ? next_sweep_us : -1;
    // Most waits have nothing due: they need not read the clock.
    if (admission_due_us < 0 && linger_due_us < 0 && sweep_due_us < 0)
        return platform::to_timeval(limit_us);
    const int64_t now = platform::monotonic_us();
    for (const int64_t due_us : {admission_due_us, linger_due_us, sweep_due_us}) {
        if (due_us >= 0) limit_us = std::min(limit_us, std::max<int64_t>(0, due_us - now));
    }
    return platform::to_timeval(limit_us);
}

void ServiceObject::after_wait(const SocketSet &lingering_readable) {
    if (retired.load(std::memory_order_relaxed))
        destroy_list(retired.exchange(nullptr, std::memory_order_acquire));
    // Inline, what other threads queued (a CloseSession's end) is delivered here too.
    if (inline_callbacks && ready.load(std::memory_order_relaxed)) data_pending = true;
    take_back_given();
    lingering.close_finished(lingering_readable);
    drop_if_delivery_ended();
    complete_admissions();
}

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
    for (int32_t i = 0; i < count; ++i)
        hand_over_datagram(buffers + static_cast<std::size_t>(i) * size, lengths[i], senders[i]);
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
    if (!item) return;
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

// ---- the standing watch ------------------------------------------------------------------

void ServiceObject::start_watching() {
    if (!waiter.keeps_watches()) return;
    watching = !wakeup.is_open() || waiter.watch(wakeup.handle(), {true, false, false});
}

void ServiceObject::watch_listener() {
    if (listen_socket == kNoSocket) return;
    platform::SocketWaiter::Watch watch;
    {
        // The session count, which a CloseSession on another thread changes.
        platform::LockGuard guard(lock);
        watch.read = !listener_held();
    }
    watch.urgent = mode.listener_exception_stops;
    if (watch.read == listener_watched.read && watch.urgent == listener_watched.urgent) return;
    if (!waiter.watch(listen_socket, watch)) {
        stop_watching();
        return;
    }
    listener_watched = watch;
}

void ServiceObject::update_watch(ConnectionObject *session) {
    const platform::SocketWaiter::Watch watch = wanted(*session);
    if (watch.read == session->in_wait && watch.write == session->in_write_wait) return;
    if (!waiter.watch(session->current_socket(), watch)) {
        stop_watching();
        return;
    }
    session->in_wait = watch.read;
    session->in_write_wait = watch.write;
}

void ServiceObject::recheck_watches() {
    platform::LockGuard guard(lock);
    for (ConnectionObject *session = sessions; session && watching; session = session->next)
        update_watch(session);
}

void ServiceObject::unwatch(ConnectionObject *session) {
    sessions_by_socket.remove(session->current_socket(), session);
    session->in_wait = session->in_write_wait = false;
}

// A socket the wait reported that no session has any more: one still flushing the output of
// a session that ended, or one whose session ended since it was watched, which is watched no
// more (only the poll thread closes these sockets, so the number is still this socket's).
void ServiceObject::unclaimed_report(const platform::SocketWaiter::Report &report,
                                     Reported *reported) {
    for (ServiceSocket *socket = flushing; socket; socket = socket->next) {
        if (socket->handle() != report.socket) continue;
        if (report.writable) reported->sets.write.add(report.socket);
        return;
    }
    if (lingering.holds(report.socket)) {
        if (report.readable) reported->sets.lingering.add(report.socket);
        return;
    }
    if (!waiter.watch(report.socket, platform::SocketWaiter::Watch{})) stop_watching();
}

bool SessionsBySocket::put(Socket socket, ConnectionObject *session) {
    if (socket == kNoSocket) return false;
    const auto number = static_cast<std::size_t>(socket);
    if (number >= capacity_) {
        std::size_t size = capacity_ ? capacity_ : 256;
        while (size <= number) size *= 2;
        auto **larger = new (std::nothrow) ConnectionObject *[size]();
        if (!larger) return false;
        std::copy(slots_, slots_ + capacity_, larger);
        delete[] slots_;
        slots_ = larger;
        capacity_ = size;
    }
    slots_[number] = session;
    return true;
}

void SessionsBySocket::remove(Socket socket, const ConnectionObject *session) {
    if (at(socket) == session) {
        slots_[static_cast<std::size_t>(socket)] = nullptr;
        return;
    }
    // A session that the application connected elsewhere has another socket now.
    for (std::size_t i = 0; i < capacity_; ++i) {
        if (slots_[i] == session) slots_[i] = nullptr;
    }
}

// `room_to_end`: a session whose read finds nothing ends only while the exception set has
// room for it; otherwise it is left alone, still readable, and the next cycle reads it again.
void ServiceObject::read_persistent(ConnectionObject *session, bool readable, bool urgent,
                                    bool room_to_end) {
    bool ended = urgent;
    SessionEnd end = SessionEnd::Aborted;
    if (readable) {
        int32_t got = 0;
        Block block =
            read_once(session->current_socket(), read_buffer(), read_size_of(*session), &got);
        ConnectionObject *item = block ? session->copy_as_item() : nullptr;
        if (item) {
            session->life.received_us = cycle_now_us;
            item->take_block(std::move(block), got);
            hand_over(item, got);
        } else if (got > 0) {
            // A block that cannot be handed on would be lost from the middle of the stream:
            // the session ends instead.
            ended = true;
        } else if (room_to_end) {
            // Nothing came: the client finished its stream, or the connection failed.
            if (!ended && got == 0) end = SessionEnd::Finished;
            ended = true;
        }
    }
    if (ended) end_found(session, end);
}

// A send that fails drops the queue, and the session ends at once, as a failed read ends it:
// nothing may follow the lost bytes, and a client waiting for them would wait for ever, since a
// send can fail with the socket still open and nothing for a read to find.
bool ServiceObject::send_output(ConnectionObject *session) {
    ServiceSocket &socket = *session->service_socket();
    const int64_t queued_before = socket.output_bytes();
    bool fell_below_mark = false;
    if (socket.send_output(&fell_below_mark) == OutputQueue::Flushed::Failed) {
        // Its closed callback came when its client finished: it just goes, as at the idle limit.
        if (session->life.ending() && session->life.end == SessionEnd::Finished) {
            remove_session(session, SessionEnd::Aborted);
        } else {
            end_found(session, SessionEnd::Aborted);
        }
        return false;
    }
    if (socket.output_bytes() != queued_before) session->life.output_moved_us = cycle_now_us;
    if (fell_below_mark && session->life.is_read()) hand_over_room(*session);
    if (session->life.ending() && !socket.has_output())
        endings_to_check.store(true, std::memory_order_relaxed);
    return true;
}

void ServiceObject::flush_ended(const SocketSet &writable) {
    ServiceSocket **link = &flushing;
    while (ServiceSocket *socket = *link) {
        if (!writable.contains(socket->handle())) {
            link = &socket->next;
            continue;
        }
        const int64_t queued_before = socket->output_bytes();
        if (socket->send_output() == OutputQueue::Flushed::Pending) {
            if (socket->output_bytes() != queued_before) socket->output_moved_us = cycle_now_us;
            link = &socket->next;
            continue;
        }
        *link = socket->next;
        settle(socket);
    }
}

void ServiceObject::close_flushing() {
    while (ServiceSocket *socket = flushing) {
        flushing = socket->next;
        end_socket(socket, SocketEnd::Closed);
    }
}

void ServiceObject::read_single(ConnectionObject *session) {
    int32_t got = 0;
    Block block =
        read_once(session->current_socket(), read_buffer(), read_size_of(*session), &got);
    const int32_t length = block ? got : 0;
    session->take_block(std::move(block), length);
    move_to_ready(session);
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
        delete item;
        item = next;
    }
}

// Another thread changed what a session is waited for (it may be read again, or has output
// waiting): the poll thread's next wait looks at every session first.
void ServiceObject::look_at_sessions_again() {
    watches_to_check.store(true, std::memory_order_release);
    wakeup.trigger();
}

// ---- the end of a socket's life ----------------------------------------------------------
//
// Which thread may do what to a service socket, said once:
// - any thread may shut it down (Aborted, ReplyOut): its client sees the end at once, and a
//   wait on it wakes, while its number stays taken;
// - the last of its holders (the session and its items) to let go of it gives it back, from
//   whichever thread that is (GivenBack);
// - only the poll thread closes it (Closed), after its waits have forgotten it, so that its
//   number can never come back as another socket under a wait. A socket given back by another
//   thread waits on the given-back list, and the wake-up ends the wait under way.
// A single-read connection whose reply is out lingers first (lingering.h), unless the service
// stops: the client reads the reply, then the end, and the socket closes once it finished.

void ServiceObject::end_socket(ServiceSocket *socket, SocketEnd end) {
    switch (end) {
        case SocketEnd::Aborted:
            platform::shutdown_both(socket->handle());
            socket->drop_output();
            return;
        case SocketEnd::ReplyOut:
            socket->shut_send_after_output();
            socket->linger_when_closed();
            return;
        case SocketEnd::GivenBack:
            if (platform::current_thread_id() == poll_thread_id.load(std::memory_order_relaxed)) {
                settle(socket);
                return;
            }
            {
                ServiceSocket *head = given_back.load(std::memory_order_relaxed);
                do {
                    socket->next = head;
                } while (!given_back.compare_exchange_weak(
                    head, socket, std::memory_order_release, std::memory_order_relaxed));
            }
            wakeup.trigger();
            return;
        case SocketEnd::Closed:
            waiter.forget(socket->handle());
            socket->close_and_free();
            return;
    }
}

// A socket back on the poll thread (or in the teardown, once the threads have ended). What
// is still queued of its output goes out first, unless the service stops.
void ServiceObject::settle(ServiceSocket *socket) {
    if (socket->has_output() && !stopping()) {
        socket->next = flushing;
        flushing = socket;
        socket->output_moved_us = cycle_now_us;
        // From now on only its room to send counts: it is read no more.
        platform::SocketWaiter::Watch room_only;
        room_only.write = true;
        if (watching && !waiter.watch(socket->handle(), room_only)) stop_watching();
        return;
    }
    // Its place is free from here on: a lingering socket waits in a room of its own.
    free_place();
    if (socket->lingers() && !stopping()) {
        lingering.linger(socket);
        platform::SocketWaiter::Watch end_only;
        end_only.read = true;
        if (watching && !waiter.watch(socket->handle(), end_only)) stop_watching();
    } else {
        end_socket(socket, SocketEnd::Closed);
    }
}

void ServiceObject::take_back_given() {
    ServiceSocket *socket = given_back.exchange(nullptr, std::memory_order_acquire);
    while (socket) {
        ServiceSocket *next = socket->next;
        settle(socket);
        socket = next;
    }
}

}  // namespace velmor
