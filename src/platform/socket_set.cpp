/*
 * Keeps sockets in a bounded array in insertion order, duplicates included; a full set refuses
 * more.
 */
#include "platform/platform.h"

namespace velmor::platform {

bool SocketSet::add(Socket socket) {
    if (count_ >= kCapacity) return false;
    sockets_[count_++] = socket;
    return true;
}

bool SocketSet::contains(Socket socket) const {
    for (int i = 0; i < count_; ++i) {
        if (sockets_[i] == socket) return true;
    }
    return false;
}

void SocketSet::keep(const bool *flags) {
    int kept = 0;
    for (int i = 0; i < count_; ++i) {
        // kept never passes i, so no unread entry is overwritten: flags 1,0,1 move entry 2 to slot
        // 1.
        if (flags[i]) sockets_[kept++] = sockets_[i];
    }
    count_ = kept;
}

}  // namespace velmor::platform
