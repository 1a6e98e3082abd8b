/*
 * Keeps a flat array indexed by socket number, grown on insertion and never shrunk, in which a
 * null slot means no session.
 */
#include "service/sessions_by_socket.h"

#include <algorithm>
#include <new>

namespace velmor {

bool SessionsBySocket::put(Socket socket, ConnectionObject *session) {
    if (socket == kNoSocket) return false;
    const auto number = static_cast<std::size_t>(socket);
    if (number >= capacity_) {
        // The size must exceed the number: socket 256 gives 512 slots, socket 1000 gives 1024.
        std::size_t size = capacity_ ? capacity_ : 256;
        while (size <= number) size *= 2;
        // The parentheses null the new slots, which at() may read before they are filled; if
        // allocation fails, the old table stays intact.
        auto **larger = new (std::nothrow) ConnectionObject *[size]();
        if (!larger) return false;
        std::copy(slots_, slots_ + capacity_, larger);
        delete[] slots_;
        slots_ = larger;
        capacity_ = size;
    }
    slots_[number] = session;
    return true;
}

void SessionsBySocket::remove(Socket socket, const ConnectionObject *session) {
    // Compared first, so that another session now under this number keeps its slot.
    if (at(socket) == session) {
        slots_[static_cast<std::size_t>(socket)] = nullptr;
        return;
    }
    // A session that the application connected elsewhere has another socket now.
    for (std::size_t i = 0; i < capacity_; ++i) {
        if (slots_[i] == session) slots_[i] = nullptr;
    }
}

}  // namespace velmor
