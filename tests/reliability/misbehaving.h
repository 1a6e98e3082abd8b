// What the misbehaving-client tests need from the socket layer beyond the platform layer's
// verbs: socket options a misbehaving client sets, and room for a thousand connections. One
// file per platform, like the resident memory.
#ifndef VELMOR_MISBEHAVING_H
#define VELMOR_MISBEHAVING_H

#include "reliability.h"

#include <functional>
#include <utility>

namespace velmor::test {

// Runs its function when its scope ends, however it ends: a failed assertion returns at once.
// Declared after the locals a service's callbacks use, with a function that finishes the
// service, it ends the callbacks before those locals go.
class AtScopeEnd {
public:
    explicit AtScopeEnd(std::function<void()> run) : run_(std::move(run)) {}
    ~AtScopeEnd() { run_(); }
    AtScopeEnd(const AtScopeEnd &) = delete;
    AtScopeEnd &operator=(const AtScopeEnd &) = delete;

private:
    std::function<void()> run_;
};

// Sends every write as a segment of its own (TCP_NODELAY): true if the option took.
bool send_without_delay(Socket socket);

// Makes the socket's close abortive (SO_LINGER with a zero time-out): the peer then gets a
// reset however the connection stood. True if the option took.
bool make_close_abortive(Socket socket);

// Lets the process hold at least `count` descriptors, raising its soft limit where there is
// one: false when even the hard limit is lower.
bool allow_descriptors(long count);

}  // namespace velmor::test

#endif
