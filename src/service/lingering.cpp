#include "service/lingering.h"

namespace velmor {

namespace {
// How long a client gets to read its reply and close before the socket is closed anyway.
// The poll thread looks at parked sockets when its wait ends, so a socket parked during a
// wait is watched from the next one: a close can come up to one wait (3 s) late.
constexpr int64_t kLingerBoundUs = 2000000;
}  // namespace

LingeringCloser::~LingeringCloser() { close_all(); }

void LingeringCloser::close_all() {
    platform::LockGuard guard(lock_);
    for (int i = 0; i < count_; ++i) platform::close_socket(sockets_[i]);
    count_ = 0;
}

void LingeringCloser::park(platform::Socket socket) {
    platform::shutdown_send(socket);
    platform::LockGuard guard(lock_);
    if (count_ == kCapacity) {
        // No room to wait for this one: make room by ending the longest-waiting one.
        close_at(0);
    }
    sockets_[count_] = socket;
    deadlines_us_[count_] = platform::monotonic_us() + kLingerBoundUs;
    ++count_;
}

void LingeringCloser::watch(platform::SocketSet *set) {
    platform::LockGuard guard(lock_);
    for (int i = 0; i < count_; ++i) set->add(sockets_[i]);
}

void LingeringCloser::tend(const platform::SocketSet &readable) {
    platform::LockGuard guard(lock_);
    if (count_ == 0) return;
    const int64_t now = platform::monotonic_us();
    for (int i = 0; i < count_;) {
        const bool finished =
            readable.contains(sockets_[i]) && platform::drain_socket(sockets_[i]);
        if (finished || now >= deadlines_us_[i]) {
            close_at(i);
        } else {
            ++i;
        }
    }
}

// Closes the socket at `index`, keeping the others in the order they were parked.
void LingeringCloser::close_at(int index) {
    platform::close_socket(sockets_[index]);
    for (int i = index + 1; i < count_; ++i) {
        sockets_[i - 1] = sockets_[i];
        deadlines_us_[i - 1] = deadlines_us_[i];
    }
    --count_;
}

}  // namespace velmor
