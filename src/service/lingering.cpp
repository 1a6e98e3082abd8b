#include "service/lingering.h"

namespace velmor {

namespace {
// How long a client gets to read its reply and close before the socket is closed anyway.
constexpr int64_t kLingerBoundUs = 2000000;
}  // namespace

LingeringCloser::~LingeringCloser() { close_all(); }

void LingeringCloser::close_all() {
    while (count_ > 0) close_at(count_ - 1);
}

void LingeringCloser::linger(ServiceSocket *socket) {
    if (count_ == kCapacity) close_at(0);
    sockets_[count_] = socket;
    deadlines_us_[count_] = platform::monotonic_us() + kLingerBoundUs;
    ++count_;
}

bool LingeringCloser::holds(platform::Socket socket) const {
    for (int i = 0; i < count_; ++i) {
        if (sockets_[i]->handle() == socket) return true;
    }
    return false;
}

void LingeringCloser::watch(platform::SocketSet *set) const {
    for (int i = 0; i < count_; ++i) set->add(sockets_[i]->handle());
}

void LingeringCloser::close_finished(const platform::SocketSet &readable) {
    if (count_ == 0) return;
    const int64_t now = platform::monotonic_us();
    for (int i = 0; i < count_;) {
        const Socket handle = sockets_[i]->handle();
        const bool finished = readable.contains(handle) && platform::drain_socket(handle);
        if (finished || now >= deadlines_us_[i]) {
            close_at(i);
        } else {
            ++i;
        }
    }
}

// Closes the socket at `index`, keeping the others in the order they came.
void LingeringCloser::close_at(int index) {
    closer_.close_now(sockets_[index]);
    for (int i = index + 1; i < count_; ++i) {
        sockets_[i - 1] = sockets_[i];
        deadlines_us_[i - 1] = deadlines_us_[i];
    }
    --count_;
}

}  // namespace velmor
