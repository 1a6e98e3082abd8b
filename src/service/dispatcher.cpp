// The read step, on the poll thread, and the dispatcher thread that hands items to the
// application's data callback.
#include "service/service_object.h"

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

// After its batch, an item of a single-read service ends its connection; any other item
// leaves its socket to the listening socket or the live session it came from.
void finish_batch(ServiceObject &service, ConnectionObject *items) {
    if (service.mode == SERVICE_STREAM_ONCE) {
        for (ConnectionObject *item = items; item; item = item->next) {
            const Socket socket = item->current_socket();
            item->forget_socket();
            if (socket != kNoSocket) service.lingering.park(socket);
        }
    }
    DestroyList(items);
}

// The queue is taken newest first. A persistent session's blocks are pieces of one byte
// stream, though: delivered newest first, two of them in one batch would reach the
// application out of order. So a stream service's batch is turned round into arrival order.
ConnectionObject *in_delivery_order(const ServiceObject &service, ConnectionObject *items) {
    if (service.mode != SERVICE_STREAM) return items;
    ConnectionObject *oldest_first = nullptr;
    while (items) {
        ConnectionObject *next = items->next;
        items->next = oldest_first;
        oldest_first = items;
        items = next;
    }
    return oldest_first;
}

}  // namespace

int32_t ReadStep(ServiceObject &service, ConnectionObject &connection) {
    const int32_t got =
        platform::receive_bytes(connection.current_socket(), service.receive_buffer, kReadSize);
    return KeepBlock(service, connection, got);
}

int32_t KeepBlock(ServiceObject &service, ConnectionObject &connection, int32_t got) {
    if (got < 1) return -1;
    Block block = make_block(service.receive_buffer, got);
    if (!block) return -1;
    connection.take_block(std::move(block), got);
    service.data_pending = true;
    return got;
}

void dispatcher_body(void *argument) {
    ServiceObject &service = *static_cast<ServiceObject *>(argument);
    // Tested before every wait, after a whole batch: a non-zero result mid-batch still lets
    // the rest of that batch through.
    while (callback_total.load(std::memory_order_acquire) == 0) {
        wait_for_items(service);
        if (service.poll_finished.load(std::memory_order_acquire)) break;
        ConnectionObject *items = in_delivery_order(service, service.TakeReady());
        if (!items) continue;
        for (ConnectionObject *item = items; item; item = item->next) {
            // An exception escaping the callback counts as 0: delivery goes on. A 0 leaves the
            // process-wide total as it is, so it is not added.
            const int32_t result = call_filter(service.data_callback, item, 0);
            if (result != 0) callback_total.fetch_add(result, std::memory_order_acq_rel);
            if (service.mode != SERVICE_STREAM_ONCE) item->forget_socket();
        }
        finish_batch(service, items);
    }
    service.dispatcher_done_event.signal();
}

}  // namespace velmor
