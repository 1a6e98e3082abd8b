// POSIX backend, for its wait files alone: one wait's sockets as poll takes them (the list
// that a plain wait builds from its sets, and that the epoll set follows), and the reduction
// of the sets to what the wait reported.
#ifndef VELMOR_PLATFORM_POSIX_WAIT_LIST_H
#define VELMOR_PLATFORM_POSIX_WAIT_LIST_H

#include "platform/platform.h"

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace velmor::platform::posix {

constexpr short kReadableEvents = POLLIN | POLLHUP | POLLERR;
// A failed socket counts as writable: the send that follows says how it failed.
constexpr short kWritableEvents = POLLOUT | POLLHUP | POLLERR;

// A wait's entries as they mostly are: at most 64 sockets in each of the three sets, the
// wake-up, and 64 lingering closes. Larger sets take room of their own (see Room).
constexpr int kMaxWaitEntries = SocketSet::kCapacity * 4 + 1;

// An array with room for `kOwn` entries inside it, and for more from the heap once fit() asked
// for them; what it held is not kept when it grows.
template <typename T, int kOwn>
class Room {
public:
    Room() = default;
    ~Room() {
        if (items_ != own_) delete[] items_;
    }
    Room(const Room &) = delete;
    Room &operator=(const Room &) = delete;
    bool fit(std::size_t count) {
        if (count <= capacity_) return true;
        T *larger = new (std::nothrow) T[count];
        if (!larger) return false;
        if (items_ != own_) delete[] items_;
        items_ = larger;
        capacity_ = count;
        return true;
    }
    T &operator[](std::size_t index) { return items_[index]; }
    const T &operator[](std::size_t index) const { return items_[index]; }
    T *data() { return items_; }

private:
    T own_[kOwn];
    T *items_ = own_;
    std::size_t capacity_ = kOwn;
};

// One wait's sockets as the kernel sees them: a pollfd per distinct socket (one in both sets
// asks for both kinds of event), and where each set's entries are among them.
struct WaitList {
    // Room for the sets' entries and the wake-up; false without the memory. Empties the list.
    bool fit(const SocketSet &read, const SocketSet &except, const SocketSet *lingering,
             const SocketSet *write) {
        count = 0;
        read_count = 0;
        wakeup_index = -1;
        lingering_index = 0;
        lingering_count = 0;
        const std::size_t writes = write ? write->size() : 0;
        const std::size_t entries = std::size_t(read.size()) + except.size() + writes + 1 +
                                    (lingering ? lingering->size() : 0);
        return fds.fit(entries) && except_index.fit(except.size()) && write_index.fit(writes);
    }

    Room<pollfd, kMaxWaitEntries> fds;
    nfds_t count = 0;
    int read_count = 0;
    Room<int, SocketSet::kCapacity> except_index;
    Room<int, SocketSet::kCapacity> write_index;
    int wakeup_index = -1;
    nfds_t lingering_index = 0;
    int lingering_count = 0;
};

// Empties nothing: the list was fitted to the sets first (WaitList::fit).
void build_wait_list(WaitList &list, const SocketSet &read, const SocketSet &except,
                     const Wakeup *wakeup, const SocketSet *lingering, const SocketSet *write);
// Reduces the sets to what the wait reported, select's way: the count of the two sets' reports,
// or -1 when a handle of theirs is not open (Winsock's select fails on a handle that is not a
// socket; so does this wait). A lingering handle that is not open counts as ready: closing it
// is all there is left to do. A wake-up that ended the wait is cleared.
int reduce_to_reported(const WaitList &list, SocketSet *read, SocketSet *except, Wakeup *wakeup,
                       SocketSet *lingering, SocketSet *write);
// A wait's time in whole milliseconds, as poll and epoll take it: never shorter (-1: none).
int milliseconds_rounded_up(int64_t microseconds);

}  // namespace velmor::platform::posix

#endif
