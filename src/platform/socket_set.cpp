#include "platform/platform.h"

#include <algorithm>
#include <new>

namespace velmor::platform {

SocketSet::~SocketSet() {
    if (sockets_ != own_) delete[] sockets_;
}

SocketSet::SocketSet(const SocketSet &other) { *this = other; }

SocketSet &SocketSet::operator=(const SocketSet &other) {
    if (this == &other) return *this;
    reserve(other.count_);
    count_ = std::min(other.count_, capacity_);
    std::copy(other.sockets_, other.sockets_ + count_, sockets_);
    sorted_ = other.sorted_ && count_ == other.count_;
    return *this;
}

bool SocketSet::reserve(int capacity) {
    if (capacity <= capacity_) return true;
    Socket *larger = new (std::nothrow) Socket[static_cast<std::size_t>(capacity)];
    if (!larger) return false;
    std::copy(sockets_, sockets_ + count_, larger);
    if (sockets_ != own_) delete[] sockets_;
    sockets_ = larger;
    capacity_ = capacity;
    return true;
}

bool SocketSet::add(Socket socket) {
    if (count_ >= capacity_) return false;
    sockets_[count_++] = socket;
    sorted_ = false;
    return true;
}

bool SocketSet::contains(Socket socket) const {
    if (sorted_) return std::binary_search(sockets_, sockets_ + count_, socket);
    return std::find(sockets_, sockets_ + count_, socket) != sockets_ + count_;
}

void SocketSet::sort_for_lookup() {
    std::sort(sockets_, sockets_ + count_);
    sorted_ = true;
}

}  // namespace velmor::platform
