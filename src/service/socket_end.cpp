// The end of a service socket's life on the poll thread: the sockets whose session ended
// while output was still queued send the rest, and each socket then lingers or closes.
#include "service/service.h"

namespace velmor {

using platform::SocketSet;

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
