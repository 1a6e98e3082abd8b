// What each service mode is, in one place: every difference between the modes is a field of
// its Mode or follows from those fields here, and the rest of the service asks only these.
#ifndef VELMOR_MODES_H
#define VELMOR_MODES_H

#include "velmor.h"

#include <cstdint>

namespace velmor {

// What the listening socket is.
enum class Listener : uint8_t {
    None,       // no socket: the poll thread only waits for the stop
    Datagrams,  // a datagram socket, read: each datagram is an item
    Sessions,   // a stream socket that admits sessions
};

// What an admitted session is.
enum class Sessions : uint8_t {
    None,
    // Read again and again: each read is handed over as an item of its own (a copy of the
    // session that shares its socket), and the session stays until its client ends it.
    Persistent,
    // Read once: the session itself becomes the item, and its delivery ends the connection
    // (the reply goes out, then the socket lingers until the client has finished).
    SingleRead,
};

struct Mode {
    Listener listener;
    Sessions sessions;
    // The poll thread's wait in each cycle.
    timeval wait;
    // Whether the listening socket is waited on for an exceptional state, which stops the
    // service by itself. (A persistent-session service stops only when released.)
    bool listener_exception_stops;
    // What the service keeps undelivered at most before it leaves the listening socket out of
    // its waits (0: no bound of the service's own; a persistent session has its own).
    int64_t most_undelivered_items;
    int64_t most_undelivered_bytes;

    // Whether there is a listening socket, and what reading it does: take datagrams, or admit
    // sessions.
    bool has_listener() const { return listener != Listener::None; }
    bool reads_datagrams() const { return listener == Listener::Datagrams; }
    bool admits_sessions() const { return listener == Listener::Sessions; }
    // A session that is read once becomes its own item with that read.
    bool reads_sessions_once() const { return sessions == Sessions::SingleRead; }
    // Under a stream of datagrams the next one is usually queued already: reading before the
    // wait saves the wait.
    bool reads_ahead() const { return listener == Listener::Datagrams; }
    // Urgent data ends a persistent session. A single-read session's is never acted on, and
    // reported it would end every wait at once, so its sockets are not waited on for it.
    bool watches_urgent_data() const { return sessions == Sessions::Persistent; }
    // A persistent session's blocks are pieces of one byte stream: delivered newest first (as
    // they are queued), two of them in one batch would reach the application out of order.
    bool delivers_oldest_first() const { return sessions == Sessions::Persistent; }
    // Sessions that outlive their items can report their end once those are delivered.
    bool reports_drained() const { return sessions == Sessions::Persistent; }
    // An item that is its own connection ends it when delivered.
    bool items_end_connections() const { return sessions == Sessions::SingleRead; }
};

// A mode outside the three has no socket: its poll thread waits for the stop alone.
const Mode &mode_of(int32_t mode);
// The bits that BeginService's mode may carry beside one of the three modes: each decides how
// the service is made, so it is fixed at its beginning. Beside any other value they are no
// flags: that value is a mode of its own, as it always was.
constexpr int32_t kModeFlags = VELMOR_SERVICE_SHARED_PORT | VELMOR_SERVICE_INLINE;
// Whether the value is one of the three modes.
bool is_service_mode(int32_t mode);
// Whether BeginService's mode asks for the callbacks on the poll thread, or for a port shared
// with other services; the mode without those flags.
bool asks_inline(int32_t mode);
bool asks_shared_port(int32_t mode);
int32_t without_flags(int32_t mode);

}  // namespace velmor

#endif
