// The dispatcher thread, which hands items to the application's data callback.
#include "service/service_object.h"

#include "frame/callbacks.h"

namespace velmor {

std::atomic<int32_t> callback_total{0};

namespace {

// Without its event (the message box said so) the dispatcher looks for items this often.
constexpr int kEventlessPollMs = 10;
// Before it sleeps, the dispatcher looks for the next batch this many times (a few
// microseconds): under dense traffic the next signal comes within that while, and a sleep and
// its wake-up (two system calls and two thread switches) cost more than the looks. Longer
// spins bought a little more speed for far more processor time (measured with bench/run.sh).
constexpr int kDispatcherSpins = 256;

void wait_for_items(ServiceObject &service) {
    if (service.data_ready_event.created()) {
        service.data_ready_event.wait(kDispatcherSpins);
    } else {
        platform::sleep_ms(kEventlessPollMs);
    }
}

ConnectionObject *reversed(ConnectionObject *items) {
    ConnectionObject *reversed_items = nullptr;
    while (items) {
        ConnectionObject *next = items->next;
        items->next = reversed_items;
        reversed_items = items;
        items = next;
    }
    return reversed_items;
}

// Calls the data callback for each item, until a stop is requested: from then on no callback
// starts, and the rest of the batch is dropped with it. Returns the first item dropped (null
// when all were delivered).
ConnectionObject *deliver(ServiceObject &service, ConnectionObject *items) {
    for (ConnectionObject *item = items; item; item = item->next) {
        if (service.stopping()) return item;
        if (item->end_of_session) {
            if (ConnectionNotify drained = service.drained_callback.load(std::memory_order_acquire))
                call_notify(drained, item);
            continue;
        }
        // An exception escaping the callback counts as 0: delivery goes on. A 0 leaves the
        // process-wide total as it is, so it is not added.
        const int32_t result = call_filter(service.data_callback, item, 0);
        if (result != 0) callback_total.fetch_add(result, std::memory_order_acq_rel);
    }
    return nullptr;
}

// After its batch, an item that is its own connection (single-read) ends it: the client reads
// the reply and then the end, and the poll thread closes the socket once the client has
// finished. Items not delivered end their connections at once.
void finish_batch(ServiceObject &service, ConnectionObject *items,
                  ConnectionObject *first_dropped) {
    int64_t count = 0;
    int64_t bytes = 0;
    bool delivered = true;
    for (ConnectionObject *item = items; item; item = item->next) {
        if (item == first_dropped) delivered = false;
        // A session's end is no input: it was never counted as queued.
        if (item->end_of_session) continue;
        ++count;
        bytes += item->data_length;
        ServiceSocket *socket = item->service_socket();
        if (!delivered || !service.traits.item_is_connection || !socket) continue;
        platform::shutdown_send(socket->handle());
        socket->linger_when_closed();
    }
    destroy_list(items);
    if (service.undelivered.count_delivered(count, bytes)) service.resume_reading();
}

}  // namespace

void dispatcher_body(void *argument) {
    ServiceObject &service = *static_cast<ServiceObject *>(argument);
    service.dispatcher_thread_id.store(platform::current_thread_id(), std::memory_order_relaxed);
    // Tested before every wait, after a whole batch: a non-zero result mid-batch still lets
    // the rest of that batch through.
    while (callback_total.load(std::memory_order_acquire) == 0) {
        wait_for_items(service);
        if (service.poll_finished.load(std::memory_order_acquire)) break;
        ConnectionObject *items = service.take_ready();
        if (!items) continue;
        // The queue is taken newest first.
        if (service.traits.oldest_first) items = reversed(items);
        finish_batch(service, items, deliver(service, items));
    }
    if (callback_total.load(std::memory_order_acquire) != 0) {
        // From now on the poll thread drops what it reads instead of letting it pile up.
        service.delivery_over.store(true, std::memory_order_release);
        service.resume_reading();
    }
    service.dispatcher_done_event.signal();
    service.end_thread(service.dispatcher_thread, service.poll_thread, nullptr);
}

}  // namespace velmor
