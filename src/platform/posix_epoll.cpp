// POSIX backend, the poll thread's waiter: the epoll set that it keeps from one wait to the
// next, followed to each wait's sets or, under the standing watch, changed only when a socket's
// watch changes; ppoll where the set cannot follow.
#include "platform/backend.h"
#include "platform/posix_time.h"
#include "platform/posix_wait_list.h"
#include "platform/seam.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace velmor::platform {

using namespace posix;

struct SocketWaiter::WaitBuffers {
    WaitList list;
};

// ---- the epoll set -------------------------------------------------------------------------
//
// Between two waits of a poll thread the sockets rarely change, so the set is changed by the
// difference between this wait's sockets and the last one's (add, modify, delete), and the
// kernel then looks only at the sockets that became ready instead of at all of them.
//
// The kernel drops a socket from the set by itself when it is closed, and its number may then
// come back as a new socket that the set knows nothing of. That cannot happen under a wait:
// every socket a poll thread waits on is closed by that thread alone, through forget() first.

struct SocketWaiter::WatchSet {
    // What the set holds for one handle number.
    struct Entry {
        uint32_t wait = 0;    // the last wait that had it (0: none)
        uint32_t index = 0;   // its place in that wait's list
        int member_index = 0; // its place among the members, while it is one
        short events = 0;     // what it is in the set for
        bool member = false;  // whether it is in the set
    };

    ~WatchSet() {
        if (epoll >= 0) ::close(epoll);
        delete[] entries;
        delete[] members;
    }

    // Waits on the list as poll would, until the deadline (negative: none), and sets its
    // result: false when the set cannot follow the list; the caller then polls instead.
    bool wait(WaitList &list, int64_t deadline_us, int *result);
    bool watch(Socket socket, short events);
    int wait_watched(int64_t deadline_us, Wakeup *wakeup);
    void drop_report(Socket socket);
    bool follow(WaitList &list, int *not_open);
    bool change(Entry &entry, Socket socket, short events);
    Entry *entry_of(Socket socket);
    bool grow(std::size_t at_least);
    void leave(Socket socket);
    void drop_the_rest();
    void start_afresh();
    int wait_for_events(WaitList &list, int timeout_ms);

    int epoll = -1;
    uint32_t current_wait = 0;
    Entry *entries = nullptr;  // indexed by handle number
    std::size_t capacity = 0;
    // The set's members: until the sweep after each wait's changes, the last wait's sockets
    // and this one's; under the standing watch, every socket watched.
    Socket *members = nullptr;
    int member_count = 0;
    int member_capacity = 0;
    // What the last watched wait reported and was not taken back by forget().
    epoll_event reported[kMaxWaitEntries];
    int reported_count = 0;
};

SocketWaiter::WatchSet::Entry *SocketWaiter::WatchSet::entry_of(Socket socket) {
    const auto number = static_cast<std::size_t>(socket);
    if (number >= capacity && !grow(number + 1)) return nullptr;
    return &entries[number];
}

bool SocketWaiter::WatchSet::grow(std::size_t at_least) {
    std::size_t size = capacity ? capacity : 256;
    while (size < at_least) size *= 2;
    Entry *larger = seam::should_fail(seam::Point::WaiterTable) ? nullptr
                                                                : new (std::nothrow) Entry[size];
    if (!larger) return false;
    for (std::size_t i = 0; i < capacity; ++i) larger[i] = entries[i];
    delete[] entries;
    entries = larger;
    capacity = size;
    return true;
}

// Adds the socket to the set or changes what it is there for. False when the kernel refuses
// (errno tells why).
bool SocketWaiter::WatchSet::change(Entry &entry, Socket socket, short events) {
    if (!entry.member && member_count == member_capacity) {
        const int size = member_capacity ? member_capacity * 2 : 2 * kMaxWaitEntries;
        Socket *larger = new (std::nothrow) Socket[static_cast<std::size_t>(size)];
        if (!larger) {
            errno = ENOMEM;
            return false;
        }
        for (int i = 0; i < member_count; ++i) larger[i] = members[i];
        delete[] members;
        members = larger;
        member_capacity = size;
    }
    epoll_event event{};
    event.events = static_cast<uint32_t>(events);
    event.data.fd = socket;
    if (::epoll_ctl(epoll, entry.member ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) != 0)
        return false;
    if (!entry.member) {
        entry.member_index = member_count;
        members[member_count++] = socket;
    }
    entry.member = true;
    entry.events = events;
    return true;
}

// Brings the set in line with the list: false if it cannot be (no memory, a handle twice, a
// change the kernel refuses). *not_open counts the handles that are not open, which poll
// would report as such.
bool SocketWaiter::WatchSet::follow(WaitList &list, int *not_open) {
    if (++current_wait == 0) current_wait = 1;
    *not_open = 0;
    for (nfds_t i = 0; i < list.count; ++i) {
        pollfd &wanted = list.fds[i];
        wanted.revents = 0;
        if (wanted.fd < 0) continue;  // poll passes over these too
        Entry *known = entry_of(wanted.fd);
        if (!known || known->wait == current_wait) return false;
        // Most waits change nothing: no system call at all.
        if (!(known->member && known->events == wanted.events) &&
            !change(*known, wanted.fd, wanted.events)) {
            // Only a handle that is not open is the wait's to report; anything else (no
            // kernel memory, the limit of watched sockets, a handle epoll cannot watch) is
            // the set's failure, and a poll does the wait instead.
            if (errno != EBADF) return false;
            wanted.revents = POLLNVAL;
            ++*not_open;
            continue;
        }
        known->wait = current_wait;
        known->index = static_cast<uint32_t>(i);
    }
    drop_the_rest();
    return true;
}

// Takes out of the set every socket that this wait does not have.
void SocketWaiter::WatchSet::drop_the_rest() {
    int kept = 0;
    for (int i = 0; i < member_count; ++i) {
        const Socket socket = members[i];
        Entry &known = entries[socket];
        if (known.wait == current_wait) {
            known.member_index = kept;
            members[kept++] = socket;
            continue;
        }
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, socket, nullptr);
        known.member = false;
    }
    member_count = kept;
}

void SocketWaiter::WatchSet::leave(Socket socket) {
    if (socket < 0 || static_cast<std::size_t>(socket) >= capacity) return;
    Entry &known = entries[socket];
    if (!known.member) return;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, socket, nullptr);
    known.member = false;
    known.wait = 0;
    // The last member takes its place.
    const Socket last = members[--member_count];
    members[known.member_index] = last;
    entries[last].member_index = known.member_index;
}

bool SocketWaiter::WatchSet::watch(Socket socket, short events) {
    if (events == 0) {
        leave(socket);
        return true;
    }
    Entry *known = entry_of(socket);
    if (!known) return false;
    // Most calls come with what the socket is watched for already: no system call.
    if (known->member && known->events == events) return true;
    return change(*known, socket, events);
}

void SocketWaiter::WatchSet::drop_report(Socket socket) {
    for (int i = 0; i < reported_count; ++i) {
        if (reported[i].data.fd == socket) reported[i].data.fd = kNoSocket;
    }
}

// Only the sockets come back: the wake-up is cleared here, as wait() clears it.
int SocketWaiter::WatchSet::wait_watched(int64_t deadline_us, Wakeup *wakeup) {
    reported_count = 0;
    const Socket wakeup_handle = wakeup ? wakeup->handle() : kNoSocket;
    for (;;) {
        const int got = ::epoll_wait(epoll, reported, kMaxWaitEntries,
                                     milliseconds_rounded_up(remaining_us(deadline_us)));
        // As in wait(): a signal, or the longest wait epoll has, does not end the wait early.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0 && (deadline_us < 0 || remaining_us(deadline_us) > 0)) continue;
        for (int i = 0; i < got; ++i) {
            if (reported[i].data.fd == wakeup_handle) {
                wakeup->clear();
                continue;
            }
            reported[reported_count++] = reported[i];
        }
        return reported_count;
    }
}

void SocketWaiter::WatchSet::start_afresh() {
    if (epoll >= 0) ::close(epoll);
    epoll = -1;
    for (int i = 0; i < member_count; ++i) entries[members[i]].member = false;
    member_count = 0;
}

// One epoll wait: how many of the list's sockets it reported.
int SocketWaiter::WatchSet::wait_for_events(WaitList &list, int timeout_ms) {
    epoll_event events[kMaxWaitEntries];
    const int got = ::epoll_wait(epoll, events, kMaxWaitEntries, timeout_ms);
    for (int i = 0; i < got; ++i) {
        const Entry &known = entries[events[i].data.fd];
        list.fds[known.index].revents = static_cast<short>(events[i].events);
    }
    return got;
}

bool SocketWaiter::WatchSet::wait(WaitList &list, int64_t deadline_us, int *result) {
    // Made anew after a wait that the set could not follow.
    if (epoll < 0) epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return false;
    int not_open = 0;
    if (!follow(list, &not_open)) {
        start_afresh();
        return false;
    }
    for (;;) {
        // Like poll, a handle that is not open ends the wait at once.
        const int64_t left = not_open > 0 ? 0 : remaining_us(deadline_us);
        const int got = wait_for_events(list, milliseconds_rounded_up(left));
        // A signal never ends the wait early, nor does the longest wait epoll has: each
        // goes on with what remains of the time.
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 && not_open == 0 && (deadline_us < 0 || remaining_us(deadline_us) > 0))
            continue;
        *result = got < 0 ? got : got + not_open;
        return true;
    }
}

SocketWaiter::~SocketWaiter() {
    delete set_;
    delete buffers_;
}

void SocketWaiter::open() {
    if (set_) return;
    set_ = new (std::nothrow) WatchSet;
    if (!set_) return;
    set_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (set_->epoll >= 0) return;
    delete set_;
    set_ = nullptr;
}

void SocketWaiter::forget(Socket socket) {
    if (!set_) return;
    set_->leave(socket);
    set_->drop_report(socket);
}

bool SocketWaiter::keeps_watches() const { return set_ && set_->epoll >= 0; }

bool SocketWaiter::watch(Socket socket, Watch wanted) {
    if (!keeps_watches()) return false;
    const short events = static_cast<short>((wanted.read ? POLLIN : 0) |
                                            (wanted.urgent ? POLLPRI : 0) |
                                            (wanted.write ? POLLOUT : 0));
    return set_->watch(socket, events);
}

int SocketWaiter::wait_watched(const timeval *timeout, Wakeup *wakeup) {
    if (refused(timeout)) return -1;
    if (seam::should_fail(seam::Point::Wait)) return injected(ENOMEM, -1);
    if (!keeps_watches()) return injected(EBADF, -1);
    const int64_t timeout_us = timeout_of(timeout);
    const int64_t deadline_us = timeout_us < 0 ? -1 : monotonic_us() + timeout_us;
    return set_->wait_watched(deadline_us, wakeup && wakeup->is_open() ? wakeup : nullptr);
}

// Within what the socket is watched for now: epoll reports a hang-up or an error to every
// socket, whatever it was added for.
SocketWaiter::Report SocketWaiter::report(int index) const {
    const epoll_event &event = set_->reported[index];
    Report result;
    if (event.data.fd == kNoSocket) return result;
    const short watched = set_->entries[event.data.fd].events;
    const uint32_t got = event.events;
    result.socket = event.data.fd;
    result.readable = (watched & POLLIN) && (got & (EPOLLIN | EPOLLHUP | EPOLLERR));
    result.urgent = (watched & POLLPRI) && (got & EPOLLPRI);
    result.writable = (watched & POLLOUT) && (got & (EPOLLOUT | EPOLLHUP | EPOLLERR));
    return result;
}

int SocketWaiter::wait(SocketSet *read, SocketSet *except, const timeval *timeout,
                       Wakeup *wakeup, SocketSet *lingering, SocketSet *write) {
    if (refused(timeout)) return -1;
    if (seam::should_fail(seam::Point::Wait)) return injected(ENOMEM, -1);
    if (!buffers_) buffers_ = new (std::nothrow) WaitBuffers;
    if (!buffers_) return injected(ENOMEM, -1);
    WaitList &list = buffers_->list;
    if (!list.fit(*read, *except, lingering, write)) return injected(ENOMEM, -1);
    build_wait_list(list, *read, *except, wakeup, lingering, write);
    const int64_t timeout_us = timeout_of(timeout);
    const int64_t deadline_us = timeout_us < 0 ? -1 : monotonic_us() + timeout_us;
    int waited = 0;
    if (!set_ || !set_->wait(list, deadline_us, &waited))
        waited = poll_retrying(list.fds.data(), list.count, remaining_us(deadline_us));
    if (waited < 0) return -1;
    return reduce_to_reported(list, read, except, wakeup, lingering, write);
}

}  // namespace velmor::platform
