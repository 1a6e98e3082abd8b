// POSIX backend: behaves as the Winsock 1.1 one does wherever a caller can see it.
#include "platform/platform.h"
#include "platform/seam.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace velmor::platform {

namespace {

// Winsock counts its starts and refuses sockets while none is held; so does this layer.
std::atomic<int> socket_layer_starts{0};

sockaddr_in ipv4(uint32_t address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

Socket open_socket(int type) {
    if (socket_layer_starts.load(std::memory_order_relaxed) <= 0) return kNoSocket;
    // Close-on-exec: the library lives in other people's processes and must not leak its
    // sockets into the children they start.
    return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

timespec to_timespec(int64_t microseconds) {
    if (microseconds < 0) microseconds = 0;
    return timespec{static_cast<time_t>(microseconds / 1000000),
                    static_cast<long>(microseconds % 1000000) * 1000};
}

// A time-out of seconds and microseconds in microseconds. A negative one is no wait at all;
// a longer one than a century is a century, which keeps every deadline sum within 64 bits.
int64_t to_microseconds(const timeval &value) {
    constexpr int64_t kLongestSeconds = 100LL * 366 * 24 * 3600;
    int64_t seconds = value.tv_sec;
    int64_t micros = value.tv_usec;
    if (seconds < 0 || (seconds == 0 && micros < 0)) return 0;
    if (seconds > kLongestSeconds) seconds = kLongestSeconds;
    if (micros < 0) micros = 0;
    if (micros > 999999) micros = 999999;
    return seconds * 1000000 + micros;
}

// ppoll with a time-out in microseconds (negative: no limit). A signal never ends it early:
// the wait goes on with what remains of its time.
int poll_retrying(pollfd *fds, nfds_t count, int64_t timeout_us) {
    const int64_t deadline = timeout_us < 0 ? 0 : monotonic_us() + timeout_us;
    for (;;) {
        timespec remaining{};
        if (timeout_us >= 0) remaining = to_timespec(deadline - monotonic_us());
        int result = ::ppoll(fds, count, timeout_us < 0 ? nullptr : &remaining, nullptr);
        if (result >= 0 || errno != EINTR) return result;
    }
}

int64_t timeout_of(const timeval *timeout) { return timeout ? to_microseconds(*timeout) : -1; }

constexpr short kReadableEvents = POLLIN | POLLHUP | POLLERR;

// What a handle number has been through: how often it was closed, and whether a remembering
// wait is changing its registration right now (see SocketWaiter below). Handle numbers beyond
// the table share slots; a shared slot only costs a wait a needless change, or a close a
// moment's wait.
struct HandleHistory {
    std::atomic<uint32_t> closes{0};
    std::atomic<uint32_t> closing{0};   // closes under way
    std::atomic<uint32_t> changing{0};  // waits' changes under way
};
constexpr std::size_t kHistorySlots = 1 << 16;
HandleHistory handle_histories[kHistorySlots];

// A wait for the other side's hold on a number, which lasts one system call: a short spin,
// then the processor is given up in case the holder was preempted.
void pause_for(int round) {
    if (round < 64) {
        cpu_relax();
    } else {
        ::sched_yield();
    }
}

HandleHistory &history_of(Socket socket) {
    return handle_histories[static_cast<std::size_t>(socket) % kHistorySlots];
}

}  // namespace

int32_t start_sockets() {
    socket_layer_starts.fetch_add(1);
    return 0;
}

int32_t end_sockets() {
    int held = socket_layer_starts.load();
    while (held > 0) {
        if (socket_layer_starts.compare_exchange_weak(held, held - 1)) return 0;
    }
    return -1;
}

Socket open_stream_socket() { return open_socket(SOCK_STREAM); }
Socket open_datagram_socket() { return open_socket(SOCK_DGRAM); }

bool set_option(Socket socket, SocketOption option, int value) {
    int name = SO_REUSEADDR;
    if (option == SocketOption::SendBuffer) name = SO_SNDBUF;
    if (option == SocketOption::ReceiveBuffer) name = SO_RCVBUF;
    return ::setsockopt(socket, SOL_SOCKET, name, &value, sizeof value) == 0;
}

void set_nonblocking(Socket socket) {
    int flags = ::fcntl(socket, F_GETFL);
    if (flags >= 0) ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

bool bind_any(Socket socket, uint16_t port) { return bind_address(socket, htonl(INADDR_ANY), port); }

bool bind_address(Socket socket, uint32_t address, uint16_t port) {
    sockaddr_in local = ipv4(address, port);
    return ::bind(socket, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
}

bool listen_on(Socket socket, int backlog) { return ::listen(socket, backlog) == 0; }

Socket accept_on(Socket socket, uint32_t *peer, bool *exhausted) {
    for (;;) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        Socket accepted =
            ::accept4(socket, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
        if (accepted >= 0) {
            *peer = address.sin_addr.s_addr;
            return accepted;
        }
        if (errno == EINTR) continue;
        if (exhausted) {
            *exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        }
        return kNoSocket;
    }
}

bool connect_to(Socket socket, uint32_t address, uint16_t port) {
    sockaddr_in destination = ipv4(address, port);
    if (::connect(socket, reinterpret_cast<sockaddr *>(&destination), sizeof destination) == 0)
        return true;
    if (errno != EINTR) return false;
    // An interrupted connect goes on in the background: wait for it to end and take its result.
    pollfd entry{socket, POLLOUT, 0};
    if (poll_retrying(&entry, 1, -1) < 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int32_t send_bytes(Socket socket, const char *bytes, int32_t length) {
    // Winsock takes an int length and refuses a negative one; widened to size_t it would let
    // the kernel read far past the caller's buffer.
    if (length < 0) return -1;
    for (;;) {
        ssize_t sent = ::send(socket, bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) return static_cast<int32_t>(sent);
    }
}

int32_t send_to(Socket socket, const char *bytes, int32_t length, uint32_t address,
                uint16_t port) {
    if (length < 0) return -1;
    sockaddr_in destination = ipv4(address, port);
    for (;;) {
        ssize_t sent = ::sendto(socket, bytes, static_cast<size_t>(length), MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr *>(&destination), sizeof destination);
        if (sent >= 0 || errno != EINTR) return static_cast<int32_t>(sent);
    }
}

int32_t receive_bytes(Socket socket, char *buffer, int32_t length) {
    if (length < 0) return -1;
    for (;;) {
        ssize_t got = ::recv(socket, buffer, static_cast<size_t>(length), 0);
        if (got >= 0 || errno != EINTR) return static_cast<int32_t>(got);
    }
}

bool last_call_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

int32_t send_urgent(Socket socket, const char *bytes, int32_t length) {
    if (length < 0) return -1;
    return static_cast<int32_t>(
        ::send(socket, bytes, static_cast<size_t>(length), MSG_OOB | MSG_NOSIGNAL));
}

void shutdown_send(Socket socket) { ::shutdown(socket, SHUT_WR); }
void shutdown_both(Socket socket) { ::shutdown(socket, SHUT_RDWR); }
void close_socket(Socket socket) {
    if (socket < 0) return;
    // Counted first: once closed, the number may be handed out again at once. A wait that
    // is changing its registration of the number (one system call) finishes first, and one
    // that is about to waits for the close: either way the change meets the open socket or a
    // count that tells it the socket is gone, never a close half done.
    HandleHistory &history = history_of(socket);
    history.closing.fetch_add(1);
    history.closes.fetch_add(1);
    for (int round = 0; history.changing.load() != 0; ++round) pause_for(round);
    ::close(socket);
    history.closing.fetch_sub(1, std::memory_order_release);
}

bool drain_socket(Socket socket) {
    char scratch[4096];
    for (int read = 0; read < 16; ++read) {
        ssize_t got = ::recv(socket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got > 0 || (got < 0 && errno == EINTR)) continue;
        if (got == 0) return true;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

uint16_t local_port(Socket socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool lookup_host(const char *host, uint32_t *address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    *address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

uint32_t parse_address(const char *text) { return ::inet_addr(text); }

bool has_reverse_name(uint32_t address) {
    sockaddr_in peer = ipv4(address, 0);
    char name[NI_MAXHOST];
    return ::getnameinfo(reinterpret_cast<sockaddr *>(&peer), sizeof peer, name, sizeof name,
                         nullptr, 0, NI_NAMEREQD) == 0;
}

void format_address(uint32_t address, char *out, std::size_t size) {
    in_addr value{};
    value.s_addr = address;
    if (::inet_ntop(AF_INET, &value, out, static_cast<socklen_t>(size)) == nullptr && size > 0)
        out[0] = '\0';
}

Wakeup::~Wakeup() { close(); }

void Wakeup::close() {
    if (handle_ != kNoSocket) ::close(handle_);
    handle_ = kNoSocket;
}

bool Wakeup::open() {
    handle_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return handle_ != kNoSocket;
}

void Wakeup::trigger() {
    if (handle_ == kNoSocket) return;
    const uint64_t one = 1;
    // Never read back: the counter stays non-zero and every later wait returns at once.
    ssize_t ignored = ::write(handle_, &one, sizeof one);
    (void)ignored;
}

namespace {

// At most 64 sockets in each set, the wake-up, and 64 lingering closes.
constexpr int kMaxWaitEntries = SocketSet::kCapacity * 3 + 1;

// One wait's sockets as the kernel sees them: a pollfd per distinct socket (one in both sets
// asks for both kinds of event), and where each set's entries are among them.
struct WaitList {
    pollfd fds[kMaxWaitEntries];
    nfds_t count = 0;
    int read_count = 0;
    int except_index[SocketSet::kCapacity];
    nfds_t lingering_index = 0;
    int lingering_count = 0;
};

void build_wait_list(WaitList &list, const SocketSet &read, const SocketSet &except,
                     const Wakeup *wakeup, const SocketSet *lingering) {
    list.read_count = read.size();
    for (int i = 0; i < list.read_count; ++i) list.fds[list.count++] = pollfd{read.at(i), POLLIN, 0};
    // Sessions are put in both sets in the same order, so the matching entry is usually at
    // the same index.
    for (int j = 0; j < except.size(); ++j) {
        const Socket socket = except.at(j);
        int index = (j < list.read_count && list.fds[j].fd == socket) ? j : -1;
        for (int i = 0; index < 0 && i < list.read_count; ++i) {
            if (list.fds[i].fd == socket) index = i;
        }
        if (index < 0) {
            index = static_cast<int>(list.count);
            list.fds[list.count++] = pollfd{socket, 0, 0};
        }
        list.fds[index].events |= POLLPRI;
        list.except_index[j] = index;
    }
    if (wakeup && wakeup->is_open()) list.fds[list.count++] = pollfd{wakeup->handle(), POLLIN, 0};
    list.lingering_index = list.count;
    list.lingering_count = lingering ? lingering->size() : 0;
    for (int i = 0; i < list.lingering_count; ++i)
        list.fds[list.count++] = pollfd{lingering->at(i), POLLIN, 0};
}

// Reduces the sets to what the wait reported, select's way: the count of the two sets' reports,
// or -1 when a handle of theirs is not open (Winsock's select fails on a handle that is not a
// socket; so does this wait). A lingering handle that is not open counts as ready: closing it
// is all there is left to do.
int reduce_to_reported(const WaitList &list, SocketSet *read, SocketSet *except,
                       SocketSet *lingering) {
    for (nfds_t i = 0; i < list.lingering_index; ++i) {
        if (list.fds[i].revents & POLLNVAL) return -1;
    }
    bool readable[SocketSet::kCapacity];
    bool exceptional[SocketSet::kCapacity];
    int reported = 0;
    for (int i = 0; i < list.read_count; ++i) {
        readable[i] = (list.fds[i].revents & kReadableEvents) != 0;
        reported += readable[i];
    }
    for (int j = 0; j < except->size(); ++j) {
        exceptional[j] = (list.fds[list.except_index[j]].revents & POLLPRI) != 0;
        reported += exceptional[j];
    }
    read->keep(readable);
    except->keep(exceptional);
    if (lingering) {
        bool ready[SocketSet::kCapacity];
        for (int i = 0; i < list.lingering_count; ++i) {
            const short events = list.fds[list.lingering_index + i].revents;
            ready[i] = (events & (kReadableEvents | POLLNVAL)) != 0;
        }
        lingering->keep(ready);
    }
    return reported;
}

}  // namespace

int wait_sockets(SocketSet *read, SocketSet *except, const timeval *timeout, const Wakeup *wakeup,
                 SocketSet *lingering) {
    WaitList list;
    build_wait_list(list, *read, *except, wakeup, lingering);
    if (poll_retrying(list.fds, list.count, timeout_of(timeout)) < 0) return -1;
    return reduce_to_reported(list, read, except, lingering);
}

// ---- the remembering wait ------------------------------------------------------------------
//
// An epoll set that follows the sockets of each wait. Between two waits of a poll thread the
// sockets rarely change, so most waits make no change to it at all, and the kernel then looks
// only at the sockets that became ready instead of at all of them (with 64 sessions, a fifth
// of the cost of a poll here).
//
// The kernel drops a socket from the set by itself when the socket is closed, and its number
// may then come back as a new socket. So every close counts, per handle number (close_socket
// bumps the count): a number whose count moved since it was added is a new socket, to be added
// anew. The library closes every socket it waits on through close_socket, which also waits
// for a change of the number's registration under way in another thread. A socket that
// outlives its close in another process (a child forked without exec) can still report under
// its old number; the count in each report shows it up, and the set is then built afresh.

namespace {

// What is left until a deadline (negative: none, and so is what is left).
int64_t remaining_us(int64_t deadline_us) {
    if (deadline_us < 0) return -1;
    return std::max<int64_t>(0, deadline_us - monotonic_us());
}

int milliseconds_rounded_up(int64_t microseconds) {
    if (microseconds < 0) return -1;
    const int64_t ms = (microseconds + 999) / 1000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

struct SocketWaiter::Registry {
    // What the epoll set holds for one handle number.
    struct Entry {
        uint32_t close_count = 0;  // the number's close count when it was added
        uint32_t wait = 0;         // the last wait that had it (0: none)
        uint16_t index = 0;        // its place in that wait's list
        short events = 0;          // the events it was added for
        bool added = false;
    };
    enum class Outcome { Done, NotOpen, Refused };

    ~Registry() {
        if (epoll >= 0) ::close(epoll);
        delete[] entries;
    }

    // Waits on the list as poll would, until the deadline (negative: none), and sets its
    // results: false when the epoll set cannot be had or the list cannot be followed; the
    // caller then polls for what is left of the time.
    bool wait(WaitList &list, int64_t deadline_us, int *result);

    bool follow(WaitList &list, int *not_open);
    Entry *entry(Socket socket);
    bool grow(std::size_t at_least);
    class Change;
    Outcome add_or_change(Entry &entry, Socket socket, short events);
    void drop_the_rest();
    void start_afresh();
    int wait_for_events(WaitList &list, int timeout_ms, bool *stale);

    int epoll = -1;
    uint32_t current_wait = 0;
    Entry *entries = nullptr;  // indexed by handle number
    std::size_t capacity = 0;
    // Until the sweep after each wait's changes, the last wait's sockets and this one's.
    static constexpr int kMostAdded = 2 * kMaxWaitEntries;
    Socket added[kMostAdded];
    int added_count = 0;
};

SocketWaiter::Registry::Entry *SocketWaiter::Registry::entry(Socket socket) {
    const auto number = static_cast<std::size_t>(socket);
    if (number >= capacity && !grow(number + 1)) return nullptr;
    return &entries[number];
}

bool SocketWaiter::Registry::grow(std::size_t at_least) {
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

// Holds off closes of one handle number while the wait changes its registration: the count it
// reads then stays true until the change is made.
class SocketWaiter::Registry::Change {
public:
    explicit Change(Socket socket) : history_(history_of(socket)) {
        for (int round = 0;; ++round) {
            history_.changing.fetch_add(1);
            // The count before the look for a close: a close that begins after the look
            // counts after this read, so the change carries the count from before that close.
            closes_ = history_.closes.load();
            if (seam::HandleHook hook = seam::registration_hook()) hook(socket);
            if (history_.closing.load() == 0) return;
            // A close of the number is under way: let it finish, then look again.
            history_.changing.fetch_sub(1, std::memory_order_release);
            while (history_.closing.load(std::memory_order_acquire) != 0) pause_for(round++);
        }
    }
    ~Change() { history_.changing.fetch_sub(1, std::memory_order_release); }
    Change(const Change &) = delete;
    Change &operator=(const Change &) = delete;
    uint32_t closes() const { return closes_; }

private:
    HandleHistory &history_;
    uint32_t closes_ = 0;
};

SocketWaiter::Registry::Outcome SocketWaiter::Registry::add_or_change(Entry &entry, Socket socket,
                                                                      short events) {
    const Change change(socket);
    const uint32_t count = change.closes();
    const bool same_socket = entry.added && entry.close_count == count;
    if (same_socket && entry.events == events) return Outcome::Done;
    if (!entry.added && added_count == kMostAdded) return Outcome::Refused;
    epoll_event event{};
    event.events = static_cast<uint32_t>(events);
    event.data.u64 = static_cast<uint64_t>(static_cast<uint32_t>(socket)) |
                     static_cast<uint64_t>(count) << 32;
    int done = ::epoll_ctl(epoll, same_socket ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event);
    // The set may know the number better than the counts do (a close not counted, a socket
    // dropped with its close): the other operation then applies.
    if (done != 0 && errno == EEXIST) done = ::epoll_ctl(epoll, EPOLL_CTL_MOD, socket, &event);
    if (done != 0 && errno == ENOENT) done = ::epoll_ctl(epoll, EPOLL_CTL_ADD, socket, &event);
    if (done != 0) {
        entry.added = false;
        // Only a handle that is not open is the wait's to report; anything else (no kernel
        // memory, the limit of watched sockets, a handle epoll cannot watch) is the set's
        // failure, and a poll does the wait instead.
        return errno == EBADF ? Outcome::NotOpen : Outcome::Refused;
    }
    if (!entry.added) added[added_count++] = socket;
    entry.added = true;
    entry.close_count = count;
    entry.events = events;
    return Outcome::Done;
}

// Brings the set in line with the list: false if it cannot be (no memory, a handle twice, a
// change the kernel refuses). *not_open counts the handles that are not open: poll reports
// those as not open.
bool SocketWaiter::Registry::follow(WaitList &list, int *not_open) {
    if (++current_wait == 0) current_wait = 1;
    *not_open = 0;
    for (nfds_t i = 0; i < list.count; ++i) {
        pollfd &wanted = list.fds[i];
        wanted.revents = 0;
        if (wanted.fd < 0) continue;  // poll passes over these too
        Entry *known = entry(wanted.fd);
        if (!known || known->wait == current_wait) return false;
        // Most waits change nothing: that needs no hold on the number's closes.
        const bool unchanged = known->added && known->events == wanted.events &&
                               known->close_count ==
                                   history_of(wanted.fd).closes.load(std::memory_order_acquire);
        if (!unchanged) {
            const Outcome outcome = add_or_change(*known, wanted.fd, wanted.events);
            if (outcome == Outcome::Refused) return false;
            if (outcome == Outcome::NotOpen) {
                wanted.revents = POLLNVAL;
                ++*not_open;
                continue;
            }
        }
        known->wait = current_wait;
        known->index = static_cast<uint16_t>(i);
    }
    drop_the_rest();
    return true;
}

// Takes out of the set every socket that this wait does not have.
void SocketWaiter::Registry::drop_the_rest() {
    int kept = 0;
    for (int i = 0; i < added_count; ++i) {
        const Socket socket = added[i];
        Entry &known = entries[socket];
        if (known.added && known.wait == current_wait) {
            added[kept++] = socket;
            continue;
        }
        if (known.added) {
            // A closed socket has left the set by itself.
            const Change change(socket);
            if (known.close_count == change.closes())
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, socket, nullptr);
        }
        known.added = false;
    }
    added_count = kept;
}

void SocketWaiter::Registry::start_afresh() {
    if (epoll >= 0) ::close(epoll);
    epoll = -1;
    for (int i = 0; i < added_count; ++i) entries[added[i]].added = false;
    added_count = 0;
}

// One epoll wait: how many of the list's sockets it reported. *stale tells of a report from a
// socket that is not the one this wait has under its number.
int SocketWaiter::Registry::wait_for_events(WaitList &list, int timeout_ms, bool *stale) {
    epoll_event events[kMaxWaitEntries];
    const int got = ::epoll_wait(epoll, events, kMaxWaitEntries, timeout_ms);
    if (got <= 0) return got;
    int reported = 0;
    for (int i = 0; i < got; ++i) {
        const auto socket = static_cast<Socket>(events[i].data.u64 & 0xFFFFFFFFu);
        const auto count = static_cast<uint32_t>(events[i].data.u64 >> 32);
        const Entry *known =
            static_cast<std::size_t>(socket) < capacity ? &entries[socket] : nullptr;
        if (!known || !known->added || known->wait != current_wait ||
            known->close_count != count) {
            *stale = true;
            continue;
        }
        list.fds[known->index].revents = static_cast<short>(events[i].events);
        ++reported;
    }
    return reported;
}

bool SocketWaiter::Registry::wait(WaitList &list, int64_t deadline_us, int *result) {
    for (;;) {
        // Made anew after a report from a socket that outlived its close.
        if (epoll < 0) epoll = ::epoll_create1(EPOLL_CLOEXEC);
        int not_open = 0;
        if (epoll < 0) return false;
        if (!follow(list, &not_open)) {
            start_afresh();
            return false;
        }
        // Like poll, a handle that is not open ends the wait at once.
        const int64_t left = not_open > 0 ? 0 : remaining_us(deadline_us);
        bool stale = false;
        const int got = wait_for_events(list, milliseconds_rounded_up(left), &stale);
        if (stale) start_afresh();
        // A signal never ends the wait early, nor does a stale report, nor the longest wait
        // epoll has: each goes on with what remains of the time.
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 && not_open == 0 && (deadline_us < 0 || remaining_us(deadline_us) > 0))
            continue;
        *result = got < 0 ? got : got + not_open;
        return true;
    }
}

SocketWaiter::~SocketWaiter() { delete registry_; }

void SocketWaiter::open() {
    if (registry_) return;
    registry_ = new (std::nothrow) Registry;
    if (!registry_) return;
    registry_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (registry_->epoll >= 0) return;
    delete registry_;
    registry_ = nullptr;
}

int SocketWaiter::wait(SocketSet *read, SocketSet *except, const timeval *timeout,
                       const Wakeup *wakeup, SocketSet *lingering) {
    WaitList list;
    build_wait_list(list, *read, *except, wakeup, lingering);
    const int64_t timeout_us = timeout_of(timeout);
    const int64_t deadline_us = timeout_us < 0 ? -1 : monotonic_us() + timeout_us;
    int waited = 0;
    if (!registry_ || !registry_->wait(list, deadline_us, &waited))
        waited = poll_retrying(list.fds, list.count, remaining_us(deadline_us));
    if (waited < 0) return -1;
    return reduce_to_reported(list, read, except, lingering);
}

bool wait_readable(Socket socket, const timeval *timeout) {
    pollfd entry{socket, POLLIN, 0};
    return poll_retrying(&entry, 1, timeout_of(timeout)) > 0 && (entry.revents & kReadableEvents);
}

void *Thread::trampoline(void *self) {
    Thread *thread = static_cast<Thread *>(self);
    thread->body_(thread->argument_);
    return nullptr;
}

bool Thread::start(ThreadBody body, void *argument) {
    if (started_ || seam::should_fail(seam::Point::ThreadStart)) return false;
    body_ = body;
    argument_ = argument;
    started_ = ::pthread_create(&handle_, nullptr, &Thread::trampoline, this) == 0;
    return started_;
}

void Thread::join() {
    if (!started_) return;
    ::pthread_join(handle_, nullptr);
    started_ = false;
}

// The event sleeps on its own flag with a futex: nothing to create or destroy.
Event::~Event() = default;

bool Event::create() {
    if (created_ || seam::should_fail(seam::Point::EventCreate)) return false;
    created_ = true;
    return true;
}

void Event::sleep() {
    // Returns at once unless the flag is still clear; a signal (EINTR) or a spurious wake-up
    // just returns, and the caller looks again.
    ::syscall(SYS_futex, reinterpret_cast<int *>(&signalled_), FUTEX_WAIT_PRIVATE, 0, nullptr,
              nullptr, 0);
}

void Event::wake() {
    ::syscall(SYS_futex, reinterpret_cast<int *>(&signalled_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

Lock::Lock() {
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word is a plain int");
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutex_init(&mutex_, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
}

Lock::~Lock() { ::pthread_mutex_destroy(&mutex_); }
void Lock::acquire() {
    // The lock is held for short steps (a list change, building a wait's sets): a few looks
    // before sleeping usually find it free and save two system calls.
    for (int look = 0; look < 64; ++look) {
        if (::pthread_mutex_trylock(&mutex_) == 0) return;
        cpu_relax();
    }
    ::pthread_mutex_lock(&mutex_);
}
void Lock::release() { ::pthread_mutex_unlock(&mutex_); }

void sleep_ms(int milliseconds) {
    timespec left = to_timespec(static_cast<int64_t>(milliseconds) * 1000);
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int64_t monotonic_us() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void show_message_box(const char *text, const char *caption) {
    if (seam::MessageBoxHook hook = seam::message_box_hook()) {
        hook(text, caption);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", caption, text);
}

}  // namespace velmor::platform
