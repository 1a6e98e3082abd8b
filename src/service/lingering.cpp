#include "service/lingering.h"

#include <algorithm>
#include <new>

namespace velmor {

namespace {
// How long a client gets to read its reply and close before the socket is closed anyway.
constexpr int64_t kLingerBoundUs = 2000000;
}  // namespace

LingeringCloser::~LingeringCloser() {
    close_all();
    if (sockets_ != own_sockets_) {
        delete[] sockets_;
        delete[] deadlines_us_;
    }
}

bool LingeringCloser::grow(int capacity) {
    if (capacity <= capacity_) return true;
    const auto size = static_cast<std::size_t>(capacity);
    auto **sockets = new (std::nothrow) ServiceSocket *[size];
    auto *deadlines = new (std::nothrow) int64_t[size];
    if (!sockets || !deadlines) {
        delete[] sockets;
        delete[] deadlines;
        return false;
    }
    std::copy(sockets_, sockets_ + count_, sockets);
    std::copy(deadlines_us_, deadlines_us_ + count_, deadlines);
    if (sockets_ != own_sockets_) {
        delete[] sockets_;
        delete[] deadlines_us_;
    }
    sockets_ = sockets;
    deadlines_us_ = deadlines;
    capacity_ = capacity;
    return true;
}

void LingeringCloser::close_all() {
    while (count_ > 0) close_at(count_ - 1);
}

void LingeringCloser::linger(ServiceSocket *socket) {
    if (count_ == capacity_) close_at(0);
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
    // One pass, the ones that stay moved up in the order they came.
    int kept = 0;
    for (int i = 0; i < count_; ++i) {
        const Socket handle = sockets_[i]->handle();
        const bool finished = readable.contains(handle) && platform::drain_socket(handle);
        if (finished || now >= deadlines_us_[i]) {
            closer_.close_now(sockets_[i]);
            continue;
        }
        sockets_[kept] = sockets_[i];
        deadlines_us_[kept] = deadlines_us_[i];
        ++kept;
    }
    count_ = kept;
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
