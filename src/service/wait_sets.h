// What a poll thread's wait is given and what it reported, however it waited: on sets, or
// through the standing watch.
#ifndef VELMOR_WAIT_SETS_H
#define VELMOR_WAIT_SETS_H

#include "platform/platform.h"

namespace velmor {

// The sets of one wait: what is read, watched for urgent data, and waited on for room to
// send queued output.
// Kept from cycle to cycle (the service's wait_sets), with room for the session limit:
// building them allocates nothing.
struct WaitSets {
    platform::SocketSet read;
    platform::SocketSet except;
    platform::SocketSet write;
    // The lingering sockets: waited on, or reported readable by a watched wait.
    platform::SocketSet lingering;
    void clear() {
        read.clear();
        except.clear();
        write.clear();
        lingering.clear();
    }
};

// What one wait reported, however it waited.
struct Reported {
    explicit Reported(WaitSets &kept) : sets(kept) { sets.clear(); }
    // A wait on sets: the sets, reduced to what they reported. A watched wait: in
    // `write`, the sockets still flushing that its walk found with room to send, and in
    // `lingering` the lingering sockets it reported readable.
    WaitSets &sets;
    // A watched wait: how many reports the waiter holds (0 after a wait on sets).
    int watched_reports = 0;
    bool listener_readable = false;
    bool listener_urgent = false;
    // Whether a session whose read finds nothing may end (see read_persistent).
    bool room_to_end = true;
};

}  // namespace velmor

#endif
