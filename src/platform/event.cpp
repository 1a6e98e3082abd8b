// The part of the event both backends share: the flag and the count of sleepers, which keep
// signals and waits out of the kernel whenever they can.
#include "platform/platform.h"

namespace velmor::platform {

void Event::signal() {
    if (!created_) return;
    // Always an exchange, even when a signal is pending already: the waiter's exchange that
    // takes it then reads this one's write, and so sees what the signaller changed before it
    // (a plain look at the flag would not order those changes before the waiter's look at
    // them, and a stop could go unseen).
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
