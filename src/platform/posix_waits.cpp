// POSIX backend, the waits: the plain one (ppoll), the wake-up (an eventfd), and the epoll set
// that a poll thread keeps from one wait to the next; and the batched read of the datagrams
// that a wait found queued.
#include "platform/backend.h"
#include "platform/posix_time.h"
#include "platform/seam.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <new>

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

namespace {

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

// Reduces the sets to what the wait reported, select's way: the count of the two sets' reports,
// or -1 when a handle of theirs is not open (Winsock's select fails on a handle that is not a
// socket; so does this wait). A lingering handle that is not open counts as ready: closing it
// is all there is left to do. A wake-up that ended the wait is cleared.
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

}  // namespace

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

namespace {

Sender sender_of(const sockaddr_in &address) {
    Sender sender;
    sender.address = address.sin_addr.s_addr;
    sender.port = ntohs(address.sin_port);
    return sender;
}

}  // namespace

int32_t receive_datagrams(Socket socket, char *buffers, int32_t size, int32_t count,
                          int32_t *lengths, Sender *senders) {
    if (size < 0 || count < 1) return -1;
    // As a port-unreachable answer would fail the read.
    if (seam::should_fail(seam::Point::Receive)) return injected(ECONNREFUSED, -1);
    constexpr int kMostAtOnce = 64;
    if (count > kMostAtOnce) count = kMostAtOnce;
    iovec pieces[kMostAtOnce];
    mmsghdr messages[kMostAtOnce];
    sockaddr_in from[kMostAtOnce];
    for (int i = 0; i < count; ++i) {
        messages[i] = mmsghdr{};
        pieces[i] = iovec{buffers + static_cast<std::size_t>(i) * size, static_cast<size_t>(size)};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    for (;;) {
        // MSG_DONTWAIT: after the first datagram, what is not queued yet is not waited for.
        const int got = ::recvmmsg(socket, messages, static_cast<unsigned>(count), MSG_DONTWAIT,
                                   nullptr);
        if (got < 0 && errno == EINTR) continue;
        for (int i = 0; i < got; ++i) {
            lengths[i] = static_cast<int32_t>(messages[i].msg_len);
            senders[i] = sender_of(from[i]);
        }
        return got;
    }
}

int32_t receive_from(Socket socket, char *buffer, int32_t length, Sender *from) {
    if (length < 0) return injected(EINVAL, -1);
    if (seam::should_fail(seam::Point::Receive)) return injected(ECONNREFUSED, -1);
    for (;;) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        const ssize_t got = ::recvfrom(socket, buffer, static_cast<size_t>(length), 0,
                                       reinterpret_cast<sockaddr *>(&address), &size);
        if (got < 0 && errno == EINTR) continue;
        if (got >= 0) *from = sender_of(address);
        return static_cast<int32_t>(got);
    }
}

// A datagram socket's receive fails for nothing but the error it holds, once it is open and
// given room (EFAULT and EINVAL would be this library's own fault).
bool last_receive_was_socket_error() {
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EBADF &&
           errno != ENOTSOCK && errno != EFAULT && errno != EINVAL && errno != ENOMEM;
}

void take_socket_error(Socket socket) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
    // While IP_RECVERR's queue holds an error the socket stays "failed" to every wait; each
    // read from the queue takes one. Bounded: errors that keep coming are taken next time.
    char scratch[512];
    for (int taken = 0; taken < 64; ++taken) {
        iovec piece{scratch, sizeof scratch};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        if (::recvmsg(socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno != EINTR) break;
    }
}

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

struct SocketWaiter::EpollSet {
    // What the set holds for one handle number.
    struct Entry {
        uint32_t wait = 0;    // the last wait that had it (0: none)
        uint32_t index = 0;   // its place in that wait's list
        int member_index = 0; // its place among the members, while it is one
        short events = 0;     // what it is in the set for
        bool member = false;  // whether it is in the set
    };

    ~EpollSet() {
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

SocketWaiter::EpollSet::Entry *SocketWaiter::EpollSet::entry_of(Socket socket) {
    const auto number = static_cast<std::size_t>(socket);
    if (number >= capacity && !grow(number + 1)) return nullptr;
    return &entries[number];
}

bool SocketWaiter::EpollSet::grow(std::size_t at_least) {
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
bool SocketWaiter::EpollSet::change(Entry &entry, Socket socket, short events) {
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
bool SocketWaiter::EpollSet::follow(WaitList &list, int *not_open) {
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
void SocketWaiter::EpollSet::drop_the_rest() {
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

void SocketWaiter::EpollSet::leave(Socket socket) {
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

bool SocketWaiter::EpollSet::watch(Socket socket, short events) {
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

void SocketWaiter::EpollSet::drop_report(Socket socket) {
    for (int i = 0; i < reported_count; ++i) {
        if (reported[i].data.fd == socket) reported[i].data.fd = kNoSocket;
    }
}

// Only the sockets come back: the wake-up is cleared here, as wait() clears it.
int SocketWaiter::EpollSet::wait_watched(int64_t deadline_us, Wakeup *wakeup) {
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

void SocketWaiter::EpollSet::start_afresh() {
    if (epoll >= 0) ::close(epoll);
    epoll = -1;
    for (int i = 0; i < member_count; ++i) entries[members[i]].member = false;
    member_count = 0;
}

// One epoll wait: how many of the list's sockets it reported.
int SocketWaiter::EpollSet::wait_for_events(WaitList &list, int timeout_ms) {
    epoll_event events[kMaxWaitEntries];
    const int got = ::epoll_wait(epoll, events, kMaxWaitEntries, timeout_ms);
    for (int i = 0; i < got; ++i) {
        const Entry &known = entries[events[i].data.fd];
        list.fds[known.index].revents = static_cast<short>(events[i].events);
    }
    return got;
}

bool SocketWaiter::EpollSet::wait(WaitList &list, int64_t deadline_us, int *result) {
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
    set_ = new (std::nothrow) EpollSet;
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
