// The part of the event both backends share: the flag and the count of sleepers, which keep
// signals and waits out of the kernel whenever they can.
#include "platform/platform.h"

namespace velmor::platform {

void Event::signal() {
    if (!created_) return;
    // Already set: the signal is pending and the next wait takes it. A load leaves the line
    // shared while the waiter is busy, where an exchange would take it from the waiter on
    // every signal of a flood. It is sequentially consistent, as the signaller's change of
    // what the signal is for must be too: then either this load sees the waiter clear the
    // flag (and the signal is given in full), or the waiter, after clearing it, sees the
    // change.
    if (signalled_.load() == 1) return;
    // Only a clear-to-set change can have a sleeper to wake; and only a sleeper needs the
    // kernel. The order of these two steps and the waiter's two is what makes a wake-up
    // impossible to miss (all are sequentially consistent).
    if (signalled_.exchange(1) == 0 && sleepers_.load() > 0) wake();
}

void Event::wait(int spins) {
    if (!created_) return;
    for (int look = 0; look < spins; ++look) {
        if (signalled_.load(std::memory_order_relaxed) == 1 && signalled_.exchange(0) == 1)
            return;
        cpu_relax();
    }
    for (;;) {
        if (signalled_.exchange(0) == 1) return;
        sleepers_.fetch_add(1);
        // A signal given before the count went up is seen here; one given after it wakes us.
        if (signalled_.exchange(0) == 1) {
            sleepers_.fetch_sub(1);
            return;
        }
        sleep();
        sleepers_.fetch_sub(1);
    }
}

}  // namespace velmor::platform
