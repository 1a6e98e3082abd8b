// The dispatcher thread: takes what the poll thread handed over and calls the application's
// data callback with each item; and the dispatcher's side of the counts of undelivered input.
#include "service/service.h"

#include "base/callbacks.h"

#include <algorithm>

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

}  // namespace

void ServiceObject::dispatcher_body(void *argument) {
    ServiceObject &service = *static_cast<ServiceObject *>(argument);
    service.dispatcher_thread_id.store(platform::current_thread_id(), std::memory_order_relaxed);
    // Tested before every wait, after a whole batch: a non-zero result mid-batch still lets
    // the rest of that batch through.
    while (callback_total.load(std::memory_order_acquire) == 0) {
        service.wait_for_items();
        if (service.poll_finished.load(std::memory_order_acquire)) break;
        service.deliver_ready();
    }
    if (callback_total.load(std::memory_order_acquire) != 0) service.end_delivery();
    service.dispatcher_done_event.signal();
    service.end_thread(service.dispatcher_thread, service.poll_thread, nullptr);
}

bool ServiceObject::deliver_ready() {
    if (ConnectionObject *items = take_ready()) {
        // The queue is taken newest first.
        if (mode.delivers_oldest_first()) items = reversed(items);
        finish_batch(items, deliver(items));
    }
    if (callback_total.load(std::memory_order_acquire) == 0) return true;
    // Inline, the poll thread delivers: it ends delivery itself once the total says so.
    if (inline_callbacks) end_delivery();
    return false;
}

void ServiceObject::end_delivery() {
    // From now on the poll thread drops what it reads instead of letting it pile up.
    delivery_over.store(true, std::memory_order_release);
    resume_reading();
}

void ServiceObject::wait_for_items() {
    if (data_ready_event.created()) {
        data_ready_event.wait(kDispatcherSpins);
    } else {
        platform::sleep_ms(kEventlessPollMs);
    }
}

// From a stop on no callback starts, and the rest of the batch is dropped with it.
ConnectionObject *ServiceObject::deliver(ConnectionObject *items) {
    ConnectionObject *first_dropped = nullptr;
    uint64_t delivered = 0;
    for (ConnectionObject *item = items; item; item = item->next) {
        if (stopping()) {
            first_dropped = item;
            break;
        }
        if (item->end_of_session) {
            if (ConnectionNotify drained = drained_callback.load(std::memory_order_acquire))
                call_notify(drained, item);
            continue;
        }
        if (item->room_signal) {
            // A session whose reply was ended since the word was queued gets no call, nor one
            // whose queue is above the mark again: the fall was seen while a callback of this
            // batch was still posting, and the next fall sends word again.
            ConnectionNotify room = room_callback.load(std::memory_order_acquire);
            const ServiceSocket &socket = *item->service_socket();
            if (room && socket.reply_open() && !socket.output_above_mark()) call_notify(room, item);
            continue;
        }
        ++delivered;
        // An exception escaping the callback counts as 0: delivery goes on. A 0 leaves the
        // process-wide total as it is, so it is not added.
        const int32_t result = call_filter(data_callback, item, 0);
        if (result != 0) callback_total.fetch_add(result, std::memory_order_acq_rel);
    }
    // Once a batch, as the counts of undelivered input are.
    items_delivered.add(delivered);
    return first_dropped;
}

// After its batch, an item that is its own connection (single-read) ends it: the client reads
// the reply and then the end, and the poll thread closes the socket once the client has
// finished. Items not delivered end their connections at once.
void ServiceObject::finish_batch(ConnectionObject *items, ConnectionObject *first_dropped) {
    int64_t count = 0;
    int64_t bytes = 0;
    bool delivered = true;
    for (ConnectionObject *item = items; item; item = item->next) {
        if (item == first_dropped) delivered = false;
        // A session's end, or its room, is no input: it was never counted as queued.
        if (!item->is_input()) continue;
        ++count;
        bytes += item->data_length;
        ServiceSocket *socket = item->service_socket();
        if (delivered && mode.items_end_connections() && socket)
            end_socket(socket, SocketEnd::ReplyOut);
    }
    destroy_list(items);
    // What the bound held is the listener, whose watch is looked at before every wait.
    if (undelivered.count_delivered(count, bytes)) wakeup.trigger();
}

}  // namespace velmor
