// POSIX backend, the plain waits: the wake-up (an eventfd), the wait on sets (ppoll), and the
// wait for one socket. The epoll set that a poll thread keeps is in posix_epoll.cpp.
#include "platform/backend.h"
#include "platform/posix_time.h"
#include "platform/posix_wait_list.h"
#include "platform/seam.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace velmor::platform {

using namespace posix;

Wakeup::~Wakeup() { close(); }

void Wakeup::close() {
    if (handle_ != kNoSocket) ::close(handle_);
    handle_ = kNoSocket;
}

bool Wakeup::open() {
    handle_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return handle_ != kNoSocket;
}

void native::wakeup_send(Socket handle) {
    const uint64_t one = 1;
    ssize_t ignored = ::write(handle, &one, sizeof one);
    (void)ignored;
}

void native::wakeup_drain(Socket handle) {
    // One read takes the eventfd's whole count.
    uint64_t count = 0;
    ssize_t ignored = ::read(handle, &count, sizeof count);
    (void)ignored;
}

namespace posix {

namespace {

// The entry of a socket of a second set. A poll thread puts its sessions into every set in
// the same order, so such a socket is looked for among the read entries from after the one
// found last (`cursor`): a set's entries cost one pass over the read entries in all. One not
// among them (or out of that order, in a large set) gets an entry of its own.
int entry_for(WaitList &list, Socket socket, int *cursor) {
    for (int i = *cursor; i < list.read_count; ++i) {
        if (list.fds[i].fd != socket) continue;
        *cursor = i + 1;
        return i;
    }
    if (list.read_count <= SocketSet::kCapacity) {
        for (int i = 0; i < *cursor && i < list.read_count; ++i) {
            if (list.fds[i].fd == socket) return i;
        }
    }
    list.fds[list.count] = pollfd{socket, 0, 0};
    return static_cast<int>(list.count++);
}

}  // namespace

void build_wait_list(WaitList &list, const SocketSet &read, const SocketSet &except,
                     const Wakeup *wakeup, const SocketSet *lingering, const SocketSet *write) {
    list.read_count = read.size();
    for (int i = 0; i < list.read_count; ++i)
        list.fds[list.count++] = pollfd{read.at(i), POLLIN, 0};
    int cursor = 0;
    for (int j = 0; j < except.size(); ++j) {
        const int index = entry_for(list, except.at(j), &cursor);
        list.fds[index].events |= POLLPRI;
        list.except_index[j] = index;
    }
    // Only sockets with output waiting are here; usually none.
    const int write_count = write ? write->size() : 0;
    cursor = 0;
    for (int j = 0; j < write_count; ++j) {
        const int index = entry_for(list, write->at(j), &cursor);
        list.fds[index].events |= POLLOUT;
        list.write_index[j] = index;
    }
    if (wakeup && wakeup->is_open()) {
        list.wakeup_index = static_cast<int>(list.count);
        list.fds[list.count++] = pollfd{wakeup->handle(), POLLIN, 0};
    }
    list.lingering_index = list.count;
    list.lingering_count = lingering ? lingering->size() : 0;
    for (int i = 0; i < list.lingering_count; ++i)
        list.fds[list.count++] = pollfd{lingering->at(i), POLLIN, 0};
}

int reduce_to_reported(const WaitList &list, SocketSet *read, SocketSet *except, Wakeup *wakeup,
                       SocketSet *lingering, SocketSet *write) {
    for (nfds_t i = 0; i < list.lingering_index; ++i) {
        if (list.fds[i].revents & POLLNVAL) return -1;
    }
    if (list.wakeup_index >= 0 && (list.fds[list.wakeup_index].revents & POLLIN)) wakeup->clear();
    int reported = keep_reported(*read, [&](int i) {
        return (list.fds[i].revents & kReadableEvents) != 0;
    });
    reported += keep_reported(*except, [&](int j) {
        return (list.fds[list.except_index[j]].revents & POLLPRI) != 0;
    });
    if (write) {
        reported += keep_reported(*write, [&](int j) {
            return (list.fds[list.write_index[j]].revents & kWritableEvents) != 0;
        });
    }
    if (lingering) {
        keep_reported(*lingering, [&](int i) {
            return (list.fds[list.lingering_index + i].revents & (kReadableEvents | POLLNVAL)) != 0;
        });
    }
    return reported;
}

int milliseconds_rounded_up(int64_t microseconds) {
    if (microseconds < 0) return -1;
    const int64_t ms = (microseconds + 999) / 1000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace posix

int wait_sockets(SocketSet *read, SocketSet *except, const timeval *timeout, Wakeup *wakeup,
                 SocketSet *lingering, SocketSet *write) {
    if (refused(timeout)) return -1;
    if (seam::should_fail(seam::Point::Wait)) return injected(ENOMEM, -1);
    // A wait on more than its own room allocates: the poll threads' waits keep theirs.
    WaitList list;
    if (!list.fit(*read, *except, lingering, write)) return injected(ENOMEM, -1);
    build_wait_list(list, *read, *except, wakeup, lingering, write);
    if (poll_retrying(list.fds.data(), list.count, timeout_of(timeout)) < 0) return -1;
    return reduce_to_reported(list, read, except, wakeup, lingering, write);
}

// Beyond a few thousand a poll thread's waits on sets cost more than one of its cycles should;
// the standing watch has no such bound, but the mode may wait on sets.
int most_waited_sockets() { return 65536; }

bool wait_readable(Socket socket, const timeval *timeout) {
    if (refused(timeout)) return injected(EINVAL, false);
    if (seam::should_fail(seam::Point::Wait)) return injected(ENOMEM, false);
    pollfd entry{socket, POLLIN, 0};
    const int ready = poll_retrying(&entry, 1, timeout_of(timeout));
    if (ready > 0 && (entry.revents & kReadableEvents)) return true;
    // The failure path alone says why: the time-out, or a handle that is not open.
    if (ready == 0) set_failure(Failure::TimedOut);
    if (ready > 0) native::set_error(EBADF);
    return false;
}

}  // namespace velmor::platform
