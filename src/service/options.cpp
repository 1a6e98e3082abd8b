// The options that size what a service holds: how many places (sessions, or single-read
// connections in hand) it takes at most, its sessions' socket buffers and read size, and the
// largest datagram it reads whole. Any thread sets them; the poll thread applies them before
// its next reads, and grows what its waits and reads need only when they change.
#include "service/service.h"

#include <algorithm>

namespace velmor {

namespace {

constexpr int32_t kMostSessionBuffer = 1 << 20;
// The largest payload of an IPv4 datagram: 65535 less the IP and UDP headers.
constexpr int32_t kMostDatagramSize = 65507;

bool in_range(int32_t value, int32_t least, int32_t most) { return value >= least && value <= most; }

}  // namespace

bool ServiceObject::set_size_option(int32_t option, int32_t value) {
    switch (option) {
        case VELMOR_OPTION_SESSION_LIMIT:
            if (!in_range(value, 1, platform::most_waited_sockets())) return false;
            session_limit.store(value, std::memory_order_relaxed);
            // Clients waiting in the backlog are let in at once, not at the wait's time-out.
            wakeup.trigger();
            return true;
        case VELMOR_OPTION_SESSION_BUFFER:
            if (!in_range(value, kSessionBufferSize, kMostSessionBuffer)) return false;
            session_buffer.store(value, std::memory_order_relaxed);
            return true;
        case VELMOR_OPTION_DATAGRAM_SIZE:
            if (!in_range(value, kReadSize, kMostDatagramSize)) return false;
            datagram_size.store(value, std::memory_order_relaxed);
            wakeup.trigger();
            return true;
        default: return false;
    }
}

bool ServiceObject::get_size_option(int32_t option, int32_t *value) const {
    switch (option) {
        case VELMOR_OPTION_SESSION_LIMIT: *value = session_limit.load(std::memory_order_relaxed); break;
        case VELMOR_OPTION_SESSION_BUFFER: *value = session_buffer.load(std::memory_order_relaxed); break;
        case VELMOR_OPTION_DATAGRAM_SIZE: *value = datagram_size.load(std::memory_order_relaxed); break;
        default: return false;
    }
    return true;
}

// Without the memory for larger sets the waits keep the room they have: a wait on sets then
// serves as many sessions as fit (the listener is left out while they fill the read set), and
// the next change of the limit tries again.
void ServiceObject::resize_for_options() {
    const int32_t limit = session_limit.load(std::memory_order_relaxed);
    if (limit != applied_session_limit) {
        applied_session_limit = limit;
        // Also under the standing watch: should the set refuse a change, the waits go back
        // to these.
        wait_sets.read.reserve(limit);
        wait_sets.except.reserve(limit);
        wait_sets.write.reserve(limit);
        // The lingering room grows with the limit, never below its 64; the sets that report
        // lingering sockets with it.
        if (mode.reads_sessions_once() && lingering.grow(limit))
            wait_sets.lingering.reserve(lingering.capacity());
    }
    const int32_t size = datagram_size.load(std::memory_order_relaxed);
    if (size != applied_datagram_size) {
        applied_datagram_size = size;
        if (mode.reads_datagrams()) resize_datagram_buffers(size);
    }
}

// The batch of datagram buffers at the new size, or one buffer of it; without either, the
// reads keep the buffers they have, and their size.
void ServiceObject::resize_datagram_buffers(int32_t size) {
    if (size == datagram_read_size) return;
    Block batch = make_buffer(std::size_t{kDatagramBatch} * static_cast<std::size_t>(size));
    Block single = batch ? Block() : make_buffer(static_cast<std::size_t>(size));
    if (!batch && !single) return;
    datagram_batch = std::move(batch);
    datagram_single = std::move(single);
    datagram_read_size = size;
}

int32_t ServiceObject::read_size_for_admission(int32_t wanted) {
    if (wanted <= read_buffer_size) return wanted;
    Block larger = make_buffer(static_cast<std::size_t>(wanted));
    if (!larger) return read_buffer_size;
    large_read_buffer = std::move(larger);
    read_buffer_size = wanted;
    return wanted;
}

}  // namespace velmor
