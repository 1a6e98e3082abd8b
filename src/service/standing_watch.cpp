// The poll thread's standing watch: what each socket is waited for is said to the waiter
// only when it changes, and the sessions are found by their socket from what a wait reported.
#include "service/service.h"

#include <algorithm>

namespace velmor {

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
    if (listener_to_rewatch.load(std::memory_order_relaxed) &&
        listener_to_rewatch.exchange(false, std::memory_order_relaxed)) {
        waiter.forget(listen_socket);
        listener_watched = {};
    }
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

// Another thread changed what a session is waited for (it may be read again, or has output
// waiting): the poll thread's next wait looks at every session first.
void ServiceObject::look_at_sessions_again() {
    watches_to_check.store(true, std::memory_order_release);
    wakeup.trigger();
}

void ServiceObject::watch_again(const ServiceSocket *socket) {
    {
        platform::LockGuard guard(changed_lock);
        if (changed_count < kChangedRoom) {
            changed_sockets[changed_count++] = socket->handle();
        } else {
            watches_to_check.store(true, std::memory_order_relaxed);
        }
    }
    sockets_changed.store(true, std::memory_order_release);
    wakeup.trigger();
}

// A socket named here may have lost its session since, and its number may even be another
// session's now: that one's watch is put in line with its state, which changes nothing.
void ServiceObject::recheck_changed() {
    Socket changed[kChangedRoom];
    int count = 0;
    {
        platform::LockGuard guard(changed_lock);
        count = changed_count;
        std::copy(changed_sockets, changed_sockets + count, changed);
        changed_count = 0;
    }
    platform::LockGuard guard(lock);
    for (int i = 0; i < count && watching; ++i) {
        ConnectionObject *session = sessions_by_socket.at(changed[i]);
        if (session && session->current_socket() == changed[i]) update_watch(session);
    }
}

}  // namespace velmor
