// Win32 backend, the waits: select on sets (a plain wait, and a poll thread's waits on sets),
// the standing watch that a poll thread keeps in its place, the wake-up, and the wait for one
// socket.

// A select set here holds the 64 sockets a caller may wait on by default, plus the wake-up and
// the lingering sockets, which never take one of those 64 entries. Larger sets (a service
// whose session limit was raised) are laid out the same way in memory of their own: Winsock's
// fd_set is a count and an array, and select reads as many entries as the count says.
#define FD_SETSIZE (64 * 2 + 1)
#include "platform/backend.h"
#include "platform/seam.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

namespace velmor::platform {

namespace {

// A copy with the microseconds past a second carried into the seconds, so that both fields
// count whole whatever the stack makes of a field out of range. Negative ones are refused
// before.
timeval *copy_timeout(const timeval *timeout, timeval *storage) {
    if (!timeout) return nullptr;
    constexpr long kMostSeconds = 0x7FFFFFFF;
    const long carried = timeout->tv_usec / 1000000;
    storage->tv_sec = timeout->tv_sec > kMostSeconds - carried ? kMostSeconds
                                                               : timeout->tv_sec + carried;
    storage->tv_usec = timeout->tv_usec % 1000000;
    return storage;
}

void add_to(fd_set &set, Socket socket) { set.fd_array[set.fd_count++] = socket; }

// A select set of any size: an fd_set of its own, or, for more than FD_SETSIZE entries, a
// block laid out as one.
class SelectSet {
public:
    SelectSet() { own_.fd_count = 0; }
    ~SelectSet() { delete[] block_; }
    SelectSet(const SelectSet &) = delete;
    SelectSet &operator=(const SelectSet &) = delete;

    // Room for `count` entries, empty: false without the memory.
    bool fit(std::size_t count) {
        clear();
        if (count <= capacity_) return true;
        char *larger = new (std::nothrow) char[offsetof(fd_set, fd_array) + count * sizeof(SOCKET)];
        if (!larger) return false;
        delete[] block_;
        block_ = larger;
        capacity_ = count;
        clear();
        return true;
    }
    fd_set *get() { return block_ ? reinterpret_cast<fd_set *>(block_) : &own_; }
    u_int &count() { return *reinterpret_cast<u_int *>(block_ ? block_ : reinterpret_cast<char *>(&own_)); }
    SOCKET *entries() {
        return block_ ? reinterpret_cast<SOCKET *>(block_ + offsetof(fd_set, fd_array)) : own_.fd_array;
    }
    void clear() { count() = 0; }
    void add(Socket socket) { entries()[count()++] = socket; }
    void add_all(const SocketSet *set) {
        for (int i = 0; set && i < set->size(); ++i) add(set->at(i));
    }
    // After select, which leaves only what it reported: ordered for has().
    void sort_reported() { std::sort(entries(), entries() + count()); }
    bool has(Socket socket) { return std::binary_search(entries(), entries() + count(), socket); }

private:
    fd_set own_;
    char *block_ = nullptr;
    std::size_t capacity_ = FD_SETSIZE;
};

struct SelectSets {
    SelectSet read;
    SelectSet except;
    SelectSet write;
};

std::size_t size_of(const SocketSet *set) { return set ? static_cast<std::size_t>(set->size()) : 0; }

// One select on the sets (the wake-up and the lingering sockets in the read set), reduced to
// what it reported, as wait_sockets says. Each set's reports are looked up in what select left,
// sorted: a wait on n sockets of which k are reported costs n log k beyond select's own.
int select_on(SelectSets &own, SocketSet *read, SocketSet *except, const timeval *timeout,
              Wakeup *wakeup, SocketSet *lingering, SocketSet *write) {
    const bool has_wakeup = wakeup && wakeup->is_open();
    if (!own.read.fit(size_of(read) + size_of(lingering) + 1) || !own.except.fit(size_of(except)) ||
        !own.write.fit(size_of(write)))
        return injected(WSAENOBUFS, -1);
    own.read.add_all(read);
    own.except.add_all(except);
    own.write.add_all(write);
    if (has_wakeup) own.read.add(wakeup->handle());
    own.read.add_all(lingering);

    timeval storage;
    timeval *limit = copy_timeout(timeout, &storage);
    if (own.read.count() == 0 && own.except.count() == 0 && own.write.count() == 0) {
        // Windows' select refuses empty sets; waiting on nothing is just the time-out, and
        // without one it never ends, as the wait's contract says.
        ::Sleep(limit ? static_cast<DWORD>(limit->tv_sec * 1000 + limit->tv_usec / 1000)
                      : INFINITE);
        return 0;
    }
    if (::select(0, own.read.get(), own.write.count() ? own.write.get() : nullptr,
                 own.except.count() ? own.except.get() : nullptr, limit) == SOCKET_ERROR)
        return -1;
    own.read.sort_reported();
    own.except.sort_reported();
    own.write.sort_reported();

    int reported = keep_reported(*read, [&](int i) { return own.read.has(read->at(i)); });
    reported += keep_reported(*except, [&](int i) { return own.except.has(except->at(i)); });
    if (write) {
        reported += keep_reported(*write, [&](int i) { return own.write.has(write->at(i)); });
    }
    if (has_wakeup && own.read.has(wakeup->handle())) wakeup->clear();
    if (lingering) {
        keep_reported(*lingering, [&](int i) { return own.read.has(lingering->at(i)); });
    }
    return reported;
}

}  // namespace

Wakeup::~Wakeup() { close(); }

void Wakeup::close() {
    if (handle_ != kNoSocket) ::closesocket(handle_);
    handle_ = kNoSocket;
}

// Winsock's select waits only on sockets, so the wake-up is a loopback datagram socket that
// sends itself a byte. Non-blocking, so that clearing it never waits.
bool Wakeup::open() {
    Socket socket = open_datagram_socket();
    if (socket == kNoSocket) return false;
    sockaddr_in address = ipv4(htonl(INADDR_LOOPBACK), 0);
    int length = sizeof address;
    u_long on = 1;
    if (::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::ioctlsocket(socket, FIONBIO, &on) != 0) {
        ::closesocket(socket);
        return false;
    }
    handle_ = socket;
    return true;
}

void native::wakeup_send(Socket handle) {
    const char byte = 1;
    ::send(handle, &byte, 1, 0);
}

void native::wakeup_drain(Socket handle) {
    // A bounded number of reads: each trigger sends at most one byte while the flag is down.
    char bytes[16];
    for (int read = 0; read < 16 && ::recv(handle, bytes, sizeof bytes, 0) > 0; ++read) {
    }
}

int wait_sockets(SocketSet *read, SocketSet *except, const timeval *timeout, Wakeup *wakeup,
                 SocketSet *lingering, SocketSet *write) {
    if (refused(timeout)) return -1;
    if (seam::should_fail(seam::Point::Wait)) return injected(WSAENETDOWN, -1);
    // Sets beyond FD_SETSIZE allocate here: the poll threads' waits keep theirs.
    SelectSets own;
    return select_on(own, read, except, timeout, wakeup, lingering, write);
}

// Measured under Wine 8 (one select, nothing ready, time-out 0): 64 sockets 63 us, 1024 1.5 ms,
// 2048 4.5 ms, 4096 15 ms, 8192 57 ms. Selects of 64 each over 1024 sockets took 1.8 ms in all,
// no less, and cannot wait on all of them at once. So one select on one large set, up to 1024:
// beyond that the cost grows faster than the sockets.
int most_waited_sockets() { return 1024; }

// ---- the standing watch ----------------------------------------------------------------
//
// Winsock 1.1 has no wait that remembers its sockets: select is all there is, and it looks at
// every socket it is given. What the watch saves is the rest: the poll thread says what a
// socket is waited for only when that changes, the watch keeps the three sets (read, urgent
// data, room to send) from one wait to the next, and a wait hands back only what select
// reported. So a wait costs select's own pass over the sets and a copy of them, nothing per
// session of the service's.

struct SocketWaiter::WatchSet {
    // A watched socket: where it stands in each set (-1: not there), and where its report of
    // the last wait is (if the report there is its own: see holds_report).
    struct Entry {
        Socket socket = kNoSocket;
        int at[3] = {-1, -1, -1};
        int report = -1;
    };
    enum Kind { kRead, kUrgent, kWrite };

    ~WatchSet() {
        delete[] slots;
        for (Socket *members : sets) delete[] members;
        delete[] reports;
    }

    bool watch(Socket socket, Watch wanted);
    void leave(Socket socket);
    int wait(const timeval *timeout, Wakeup *wakeup);
    Report report(int index) const { return reports[index]; }
    bool holds_report(const Entry &entry) const {
        return entry.report >= 0 && entry.report < report_count &&
               reports[entry.report].socket == entry.socket;
    }

    // The entries by socket: open addressing, probed in order, a quarter empty at least.
    Entry *find(Socket socket);
    Entry *claim(Socket socket);
    void erase(Entry *entry);
    bool grow_slots();
    std::size_t home_of(Socket socket) const {
        return (static_cast<uint32_t>(socket) * 2654435761u) & (slot_count - 1);
    }
    bool join(Kind kind, Entry &entry);
    void quit(Kind kind, Entry &entry);
    bool grow_members(std::size_t at_least);
    void take_reports(SelectSet &reported, Kind kind, Wakeup *wakeup);

    Entry *slots = nullptr;
    std::size_t slot_count = 0;  // a power of two
    std::size_t used = 0;
    // Each set's members, in no order; every one has room for `member_room`.
    Socket *sets[3] = {nullptr, nullptr, nullptr};
    int counts[3] = {0, 0, 0};
    std::size_t member_room = 0;
    // The last wait's reports: at most one per member, merged per socket.
    Report *reports = nullptr;
    int report_count = 0;
    SelectSets selected;
};

SocketWaiter::WatchSet::Entry *SocketWaiter::WatchSet::find(Socket socket) {
    if (slot_count == 0) return nullptr;
    for (std::size_t i = home_of(socket);; i = (i + 1) & (slot_count - 1)) {
        if (slots[i].socket == socket) return &slots[i];
        if (slots[i].socket == kNoSocket) return nullptr;
    }
}

// The reports grow with the entries (a wait reports each socket once at most), keeping those of
// the last wait: a socket may join while the poll thread still reads them.
bool SocketWaiter::WatchSet::grow_slots() {
    const std::size_t size = slot_count ? slot_count * 2 : 256;
    Entry *larger = seam::should_fail(seam::Point::WaiterTable) ? nullptr
                                                                : new (std::nothrow) Entry[size];
    Report *more_reports = larger ? new (std::nothrow) Report[size] : nullptr;
    if (!more_reports) {
        delete[] larger;
        return false;
    }
    std::copy(reports, reports + report_count, more_reports);
    delete[] reports;
    reports = more_reports;
    Entry *old = slots;
    const std::size_t old_count = slot_count;
    slots = larger;
    slot_count = size;
    for (std::size_t i = 0; i < old_count; ++i) {
        if (old[i].socket == kNoSocket) continue;
        std::size_t j = home_of(old[i].socket);
        while (slots[j].socket != kNoSocket) j = (j + 1) & (slot_count - 1);
        slots[j] = old[i];
    }
    delete[] old;
    return true;
}

SocketWaiter::WatchSet::Entry *SocketWaiter::WatchSet::claim(Socket socket) {
    if (Entry *known = find(socket)) return known;
    if ((used + 1) * 4 > slot_count * 3 && !grow_slots()) return nullptr;
    std::size_t i = home_of(socket);
    while (slots[i].socket != kNoSocket) i = (i + 1) & (slot_count - 1);
    slots[i] = Entry{};
    slots[i].socket = socket;
    ++used;
    return &slots[i];
}

// Takes the entry out, and moves up those after it that probed past it, so that no look-up
// stops short at the hole.
void SocketWaiter::WatchSet::erase(Entry *entry) {
    std::size_t hole = static_cast<std::size_t>(entry - slots);
    slots[hole] = Entry{};
    --used;
    for (std::size_t i = (hole + 1) & (slot_count - 1); slots[i].socket != kNoSocket;
         i = (i + 1) & (slot_count - 1)) {
        const std::size_t home = home_of(slots[i].socket);
        // Whether `home` lies cyclically in (hole, i]: then the entry stays where it is.
        const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (stays) continue;
        slots[hole] = slots[i];
        slots[i] = Entry{};
        hole = i;
    }
}

bool SocketWaiter::WatchSet::grow_members(std::size_t at_least) {
    std::size_t size = member_room ? member_room : 64;
    while (size < at_least) size *= 2;
    Socket *larger[3] = {};
    bool fits = true;
    for (int kind = 0; kind < 3 && fits; ++kind) {
        larger[kind] = new (std::nothrow) Socket[size];
        fits = larger[kind] != nullptr;
    }
    if (!fits) {
        for (Socket *members : larger) delete[] members;
        return false;
    }
    for (int kind = 0; kind < 3; ++kind) {
        std::copy(sets[kind], sets[kind] + counts[kind], larger[kind]);
        delete[] sets[kind];
        sets[kind] = larger[kind];
    }
    member_room = size;
    return true;
}

bool SocketWaiter::WatchSet::join(Kind kind, Entry &entry) {
    if (entry.at[kind] >= 0) return true;
    if (static_cast<std::size_t>(counts[kind]) == member_room && !grow_members(member_room + 1))
        return false;
    entry.at[kind] = counts[kind];
    sets[kind][counts[kind]++] = entry.socket;
    return true;
}

// The last member takes the place of the one that leaves.
void SocketWaiter::WatchSet::quit(Kind kind, Entry &entry) {
    const int at = entry.at[kind];
    if (at < 0) return;
    entry.at[kind] = -1;
    const Socket last = sets[kind][--counts[kind]];
    if (at == counts[kind]) return;
    sets[kind][at] = last;
    find(last)->at[kind] = at;
}

bool SocketWaiter::WatchSet::watch(Socket socket, Watch wanted) {
    if (!wanted.read && !wanted.urgent && !wanted.write) {
        leave(socket);
        return true;
    }
    Entry *entry = claim(socket);
    if (!entry) return false;
    const bool in[3] = {wanted.read, wanted.urgent, wanted.write};
    // Joins first, which may fail for want of memory, and then the leaves, which cannot. A
    // refused watch sends the poll thread back to its waits on sets for good.
    for (int kind = 0; kind < 3; ++kind) {
        if (!in[kind] || join(static_cast<Kind>(kind), *entry)) continue;
        if (entry->at[kRead] < 0 && entry->at[kUrgent] < 0 && entry->at[kWrite] < 0)
            erase(entry);
        return false;
    }
    for (int kind = 0; kind < 3; ++kind) {
        if (!in[kind]) quit(static_cast<Kind>(kind), *entry);
    }
    return true;
}

void SocketWaiter::WatchSet::leave(Socket socket) {
    Entry *entry = find(socket);
    if (!entry) return;
    for (int kind = 0; kind < 3; ++kind) quit(static_cast<Kind>(kind), *entry);
    // A report not taken yet is dropped: the socket is about to close.
    if (holds_report(*entry)) reports[entry->report].socket = kNoSocket;
    erase(entry);
}

// One socket's reports in one wait come in up to three sets: they are merged into one.
void SocketWaiter::WatchSet::take_reports(SelectSet &reported, Kind kind, Wakeup *wakeup) {
    for (u_int i = 0; i < reported.count(); ++i) {
        const Socket socket = reported.entries()[i];
        if (wakeup && socket == wakeup->handle()) {
            wakeup->clear();
            continue;
        }
        Entry *entry = find(socket);
        if (!entry) continue;
        if (!holds_report(*entry)) {
            entry->report = report_count;
            reports[report_count++] = Report{socket, false, false, false};
        }
        Report &report = reports[entry->report];
        report.readable |= kind == kRead;
        report.urgent |= kind == kUrgent;
        report.writable |= kind == kWrite;
    }
}

int SocketWaiter::WatchSet::wait(const timeval *timeout, Wakeup *wakeup) {
    report_count = 0;
    const bool has_wakeup = wakeup && wakeup->is_open();
    // The poll thread watches its wake-up itself; a wake-up not watched is added here.
    const bool wakeup_added = has_wakeup && !find(wakeup->handle());
    SelectSet *own[3] = {&selected.read, &selected.except, &selected.write};
    for (int kind = 0; kind < 3; ++kind) {
        const std::size_t extra = kind == kRead && wakeup_added ? 1 : 0;
        if (!own[kind]->fit(static_cast<std::size_t>(counts[kind]) + extra))
            return injected(WSAENOBUFS, -1);
        std::copy(sets[kind], sets[kind] + counts[kind], own[kind]->entries());
        own[kind]->count() = static_cast<u_int>(counts[kind]);
    }
    if (wakeup_added) selected.read.add(wakeup->handle());
    timeval storage;
    timeval *limit = copy_timeout(timeout, &storage);
    if (selected.read.count() == 0 && selected.except.count() == 0 &&
        selected.write.count() == 0) {
        // As select_on: waiting on nothing is the time-out alone.
        ::Sleep(limit ? static_cast<DWORD>(limit->tv_sec * 1000 + limit->tv_usec / 1000)
                      : INFINITE);
        return 0;
    }
    if (::select(0, selected.read.count() ? selected.read.get() : nullptr,
                 selected.write.count() ? selected.write.get() : nullptr,
                 selected.except.count() ? selected.except.get() : nullptr,
                 limit) == SOCKET_ERROR)
        return -1;
    take_reports(selected.read, kRead, has_wakeup ? wakeup : nullptr);
    take_reports(selected.except, kUrgent, nullptr);
    take_reports(selected.write, kWrite, nullptr);
    return report_count;
}

struct SocketWaiter::WaitBuffers {
    SelectSets sets;
};

SocketWaiter::~SocketWaiter() {
    delete set_;
    delete buffers_;
}

void SocketWaiter::open() {
    if (!set_) set_ = new (std::nothrow) WatchSet;
}

void SocketWaiter::forget(Socket socket) {
    if (set_) set_->leave(socket);
}

int SocketWaiter::wait(SocketSet *read, SocketSet *except, const timeval *timeout,
                       Wakeup *wakeup, SocketSet *lingering, SocketSet *write) {
    if (refused(timeout)) return -1;
    if (seam::should_fail(seam::Point::Wait)) return injected(WSAENETDOWN, -1);
    if (!buffers_) buffers_ = new (std::nothrow) WaitBuffers;
    if (!buffers_) return injected(WSAENOBUFS, -1);
    return select_on(buffers_->sets, read, except, timeout, wakeup, lingering, write);
}

bool SocketWaiter::keeps_watches() const { return set_ != nullptr; }

bool SocketWaiter::watch(Socket socket, Watch wanted) {
    if (!set_) return false;
    return set_->watch(socket, wanted);
}

int SocketWaiter::wait_watched(const timeval *timeout, Wakeup *wakeup) {
    if (refused(timeout)) return -1;
    if (seam::should_fail(seam::Point::Wait)) return injected(WSAENETDOWN, -1);
    if (!set_) return injected(WSAEINVAL, -1);
    return set_->wait(timeout, wakeup);
}

SocketWaiter::Report SocketWaiter::report(int index) const { return set_->report(index); }

bool wait_readable(Socket socket, const timeval *timeout) {
    if (refused(timeout)) return injected(WSAEINVAL, false);
    if (seam::should_fail(seam::Point::Wait)) return injected(WSAENETDOWN, false);
    fd_set read_set;
    read_set.fd_count = 0;
    add_to(read_set, socket);
    timeval storage;
    const int ready = ::select(0, &read_set, nullptr, nullptr, copy_timeout(timeout, &storage));
    if (ready > 0 && FD_ISSET(socket, &read_set)) return true;
    if (ready == 0) set_failure(Failure::TimedOut);  // select's own code says the rest
    return false;
}
}  // namespace velmor::platform
