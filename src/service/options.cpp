// Every option of SetOption and GetOption in one place: its range (within what the platform
// takes, so that every value accepted is one that takes effect), its default, and how and
// when it is applied. Any thread sets them; what the poll thread applies it applies before
// the reads it changes.
//
// - IDLE_LIMIT_MS: 0 (off, the default) to a day. The poll thread reads it at the start of
//   each cycle (read_cycle_clock), and SetOption wakes it, so the new limit holds from the
//   cycle after the call, counted from that cycle for every session.
// - KEEPALIVE_S: 0 (off) to 32767, default 60. Applied to each session as it is admitted
//   (platform::keep_alive): a session admitted after the call has it, one admitted before
//   keeps what it had. 32767 is the most Linux takes for the idle time before the first probe
//   (TCP_KEEPIDLE); the probes go a sixth of it apart (1 to 10 s, within Linux's 32767), 6 of
//   them (within its 127), and the user time-out, the idle time and the probes' in
//   milliseconds, fits its int. Windows Sockets 1.1 only turns keepalive on, with the
//   system's times: the same range on both, so that a program means the same everywhere.
// - PORT: read only.
// - SESSION_LIMIT: 1 to the platform's most waited sockets (65536 on Linux, 1024 on Windows),
//   default 64. Read at every admission (at_session_limit): it holds from the call on, and a
//   raise wakes the poll thread to let waiting clients in. The wait sets grow with it before
//   the poll thread's next wait.
// - SESSION_BUFFER: 4096 (the default) to 1 MiB, and never above what the system lets a
//   socket's buffers be (Linux: net.core.rmem_max and wmem_max, read at the call), so that the
//   buffers a session gets are the value asked for. Applied to each session as it is
//   admitted, with its read size; sessions admitted before keep theirs.
// - DATAGRAM_SIZE: 4096 (the default) to 65507, the largest payload of an IPv4 datagram.
//   Applied before every read of the datagram socket (apply_size_options): a datagram that
//   arrives after SetOption returned is read at the new size.
#include "service/service.h"

#include <algorithm>

namespace velmor {

namespace {

constexpr int32_t kMostIdleLimitMs = 86400000;
constexpr int32_t kMostKeepaliveS = 32767;
constexpr int32_t kMostSessionBuffer = 1 << 20;
// The largest payload of an IPv4 datagram: 65535 less the IP and UDP headers.
constexpr int32_t kMostDatagramSize = 65507;

// The defaults: no idle limit, keepalive after a minute, as many places as one set of the
// waits holds, and the library's own read size for the buffers and datagrams (which the
// service's first buffers are sized for).
constexpr int32_t kDefaultIdleLimitMs = 0;
constexpr int32_t kDefaultKeepaliveS = 60;
constexpr int32_t kDefaultSessionLimit = platform::SocketSet::kCapacity;
constexpr int32_t kDefaultSessionBuffer = kSessionBufferSize;
constexpr int32_t kDefaultDatagramSize = kReadSize;

bool in_range(int32_t value, int32_t least, int32_t most) { return value >= least && value <= most; }

int32_t most_session_buffer() {
    return std::min<int64_t>(kMostSessionBuffer, platform::most_socket_buffer());
}

}  // namespace

// Before the threads start.
void ServiceObject::set_default_options() {
    idle_limit_ms.store(kDefaultIdleLimitMs, std::memory_order_relaxed);
    keepalive_s.store(kDefaultKeepaliveS, std::memory_order_relaxed);
    session_limit.store(kDefaultSessionLimit, std::memory_order_relaxed);
    session_buffer.store(kDefaultSessionBuffer, std::memory_order_relaxed);
    datagram_size.store(kDefaultDatagramSize, std::memory_order_relaxed);
}

int32_t ServiceObject::SetOption(int32_t option, int32_t value) {
    switch (option) {
        case VELMOR_OPTION_IDLE_LIMIT_MS:
            if (!in_range(value, 0, kMostIdleLimitMs)) break;
            idle_limit_ms.store(value, std::memory_order_relaxed);
            wakeup.trigger();  // the poll thread's wait takes its length from the limit
            return 0;
        case VELMOR_OPTION_KEEPALIVE_S:
            if (!in_range(value, 0, kMostKeepaliveS)) break;
            keepalive_s.store(value, std::memory_order_relaxed);
            return 0;
        case VELMOR_OPTION_SESSION_LIMIT:
            if (!in_range(value, 1, platform::most_waited_sockets())) break;
            session_limit.store(value, std::memory_order_relaxed);
            // Clients waiting in the backlog are let in at once, not at the wait's time-out.
            wakeup.trigger();
            return 0;
        case VELMOR_OPTION_SESSION_BUFFER:
            if (!in_range(value, kSessionBufferSize, most_session_buffer())) break;
            session_buffer.store(value, std::memory_order_relaxed);
            return 0;
        case VELMOR_OPTION_DATAGRAM_SIZE:
            if (!in_range(value, kReadSize, kMostDatagramSize)) break;
            // Released: the poll thread that reads a datagram sent after this call sees it.
            datagram_size.store(value, std::memory_order_release);
            return 0;
        default: break;
    }
    return failed(platform::Failure::InvalidArgument);
}

int32_t ServiceObject::GetOption(int32_t option) {
    switch (option) {
        case VELMOR_OPTION_IDLE_LIMIT_MS: return idle_limit_ms.load(std::memory_order_relaxed);
        case VELMOR_OPTION_KEEPALIVE_S: return keepalive_s.load(std::memory_order_relaxed);
        case VELMOR_OPTION_PORT: return local_port;
        case VELMOR_OPTION_SESSION_LIMIT: return session_limit.load(std::memory_order_relaxed);
        case VELMOR_OPTION_SESSION_BUFFER: return session_buffer.load(std::memory_order_relaxed);
        case VELMOR_OPTION_DATAGRAM_SIZE: return datagram_size.load(std::memory_order_relaxed);
        default: return failed(platform::Failure::InvalidArgument);
    }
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
