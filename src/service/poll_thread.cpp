// The service's poll thread: its loop, the one cycle every mode goes through (wait, then read
// what the wait reported), and the wait itself, on sets or through the standing watch.
// What the wait reported is read in wait_reports.cpp; the standing watch is kept in
// standing_watch.cpp; the end of a socket's life is in socket_end.cpp. Admission is in
// admission.cpp; a session's life (the list, its end), in session_life.cpp; what differs
// between modes, in modes.h.
#include "service/service.h"

#include <algorithm>

namespace velmor {

namespace {

constexpr int64_t kAcceptPauseUs = 100000;

using platform::SocketSet;

}  // namespace

// ---- the loop ----------------------------------------------------------------------------

void ServiceObject::poll_body(void *argument) {
    ServiceObject &service = *static_cast<ServiceObject *>(argument);
    service.poll_thread_id.store(platform::current_thread_id(), std::memory_order_relaxed);
    service.start_watching();
    // As a dispatcher started once the process-wide total is not 0 ends at once, the inline
    // form delivers nothing from its start.
    if (service.inline_callbacks && callback_total.load(std::memory_order_acquire) != 0)
        service.end_delivery();
    while (service.IsRunning()) {
        service.cycle();
        service.wake_dispatcher();
    }
    // Nobody is let in any more: no place is kept for a waiting client.
    service.backlog_held_by_limit = false;
    service.free_kept_places();
    service.stop_listening();
    // Items that will never be delivered.
    destroy_list(service.take_ready());
    service.poll_finished.store(1, std::memory_order_release);
    service.data_ready_event.signal();
    service.end_thread(service.poll_thread, service.dispatcher_thread,
                       &service.dispatcher_done_event);
}

void ServiceObject::cycle() {
    apply_size_options();
    admit_waiting();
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
    if (at_session_limit()) {
        backlog_held_by_limit = true;
        return true;
    }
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
    if (sockets_changed.load(std::memory_order_relaxed) &&
        sockets_changed.exchange(false, std::memory_order_acquire))
        recheck_changed();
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
    // A place kept for a waiting client is handed on, or shown free, in the next cycle.
    if (places_kept > 0) limit_us = 0;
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


}  // namespace velmor
