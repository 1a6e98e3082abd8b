// Win32 backend: Windows Sockets 1.1 through <winsock.h> and wsock32, Win32 threads, events
// and critical sections, and MessageBoxA.

// A select set here holds the 64 sockets a caller may wait on by default, plus the wake-up and
// the lingering sockets, which never take one of those 64 entries. Larger sets (a service
// whose session limit was raised) are laid out the same way in memory of their own: Winsock's
// fd_set is a count and an array, and select reads as many entries as the count says.
#define FD_SETSIZE (64 * 2 + 1)
#include "platform/backend.h"
#include "platform/seam.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

namespace velmor::platform {

namespace {

Socket from_native(SOCKET socket) { return socket == INVALID_SOCKET ? kNoSocket : socket; }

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

int32_t start_sockets() {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(1, 1), &data) == 0 ? 0 : -1;
}

int32_t end_sockets() { return ::WSACleanup() == 0 ? 0 : -1; }

Socket open_stream_socket() {
    if (seam::should_fail(seam::Point::Socket)) return injected(WSAEMFILE, kNoSocket);
    return from_native(::socket(AF_INET, SOCK_STREAM, 0));
}
Socket open_datagram_socket() {
    if (seam::should_fail(seam::Point::Socket)) return injected(WSAEMFILE, kNoSocket);
    return from_native(::socket(AF_INET, SOCK_DGRAM, 0));
}

bool set_nonblocking(Socket socket) {
    if (seam::should_fail(seam::Point::NonBlocking)) return injected(WSAENOTSOCK, false);
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

bool listen_on(Socket socket, int backlog) { return ::listen(socket, backlog) == 0; }

// Windows Sockets 1.1 lets a socket turn keepalive on, but its times are the system's.
bool keep_alive(Socket socket, int /*idle_seconds*/) {
    const BOOL on = TRUE;
    return ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on),
                        sizeof on) == 0;
}

uint16_t local_port(Socket socket) {
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    int length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

Socket accept_on(Socket socket, uint32_t *peer, bool *exhausted) {
    if (seam::should_fail(seam::Point::Accept)) {
        // As when the process is out of sockets: the connection stays pending.
        if (exhausted) *exhausted = true;
        return injected(WSAEMFILE, kNoSocket);
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    int length = sizeof address;
    SOCKET accepted = ::accept(socket, reinterpret_cast<sockaddr *>(&address), &length);
    if (accepted == INVALID_SOCKET) {
        if (exhausted) {
            const int error = ::WSAGetLastError();
            *exhausted = error == WSAEMFILE || error == WSAENOBUFS;
        }
        return kNoSocket;
    }
    *peer = address.sin_addr.s_addr;
    return accepted;
}

Socket accept_nonblocking(Socket socket, uint32_t *peer, bool *exhausted) {
    const Socket accepted = accept_on(socket, peer, exhausted);
    if (accepted != kNoSocket) set_nonblocking(accepted);
    return accepted;
}

bool connect_to(Socket socket, uint32_t address, uint16_t port) {
    if (seam::should_fail(seam::Point::Connect)) return injected(WSAECONNREFUSED, false);
    sockaddr_in destination = ipv4(address, port);
    return ::connect(socket, reinterpret_cast<sockaddr *>(&destination), sizeof destination) == 0;
}

int32_t send_bytes(Socket socket, const char *bytes, int32_t length) {
    if (length < 0) return injected(WSAEINVAL, -1);
    if (seam::should_fail(seam::Point::Send)) return injected(WSAECONNRESET, -1);
    return ::send(socket, bytes, length, 0);
}

int32_t send_to(Socket socket, const char *bytes, int32_t length, uint32_t address,
                uint16_t port) {
    if (length < 0) return injected(WSAEINVAL, -1);
    if (seam::should_fail(seam::Point::SendTo)) return injected(WSAENOBUFS, -1);
    sockaddr_in destination = ipv4(address, port);
    return ::sendto(socket, bytes, length, 0, reinterpret_cast<sockaddr *>(&destination),
                    sizeof destination);
}

bool at_urgent_mark(Socket) { return false; }

int32_t receive_bytes(Socket socket, char *buffer, int32_t length) {
    if (length < 0) return injected(WSAEINVAL, -1);
    if (seam::should_fail(seam::Point::Receive)) return injected(WSAECONNRESET, -1);
    const int32_t got = ::recv(socket, buffer, length, 0);
    // A read fails with WSAETIMEDOUT only when the stack gave the peer up; callers take that
    // code for their own wait's time-out, so it becomes the connection's loss.
    if (got < 0 && ::WSAGetLastError() == WSAETIMEDOUT) ::WSASetLastError(WSAECONNABORTED);
    return got;
}

int32_t receive_from(Socket socket, char *buffer, int32_t length, Sender *from) {
    if (length < 0) return injected(WSAEINVAL, -1);
    // As a port-unreachable answer fails the next read of an unconnected datagram socket.
    if (seam::should_fail(seam::Point::Receive)) return injected(WSAECONNRESET, -1);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    int size = sizeof address;
    const int got = ::recvfrom(socket, buffer, length, 0, reinterpret_cast<sockaddr *>(&address),
                               &size);
    // A datagram longer than the buffer fails (WSAEMSGSIZE) but still names its sender.
    if (got >= 0 || ::WSAGetLastError() == WSAEMSGSIZE) {
        from->address = address.sin_addr.s_addr;
        from->port = ntohs(address.sin_port);
    }
    return got;
}

// Winsock 1.1 reads one datagram a call.
int32_t receive_datagrams(Socket socket, char *buffers, int32_t size, int32_t count,
                          int32_t *lengths, Sender *senders) {
    if (count < 1) return -1;
    senders[0] = Sender{};
    const int32_t got = receive_from(socket, buffers, size, &senders[0]);
    if (got < 0) return -1;
    lengths[0] = got;
    return 1;
}

bool last_receive_was_socket_error() {
    const int error = ::WSAGetLastError();
    return error == WSAECONNRESET || error == WSAENETRESET;
}

void take_socket_error(Socket socket) {
    int error = 0;
    int size = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size);
}

bool last_call_would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

void shutdown_send(Socket socket) {
    if (!seam::should_fail(seam::Point::Shutdown)) ::shutdown(socket, 1);
}
void shutdown_both(Socket socket) {
    if (!seam::should_fail(seam::Point::Shutdown)) ::shutdown(socket, 2);
}
void close_socket(Socket socket) {
    ::closesocket(socket);
    // A close that fails has still let the socket go, as far as the library can tell.
    if (seam::should_fail(seam::Point::Close)) native::set_error(WSAENETDOWN);
}

void native::set_error(int error) { ::WSASetLastError(error); }
int last_error() { return ::WSAGetLastError(); }

uint64_t datagrams_dropped_by_system(Socket) { return 0; }

LostConnection last_loss() {
    switch (::WSAGetLastError()) {
        case WSAECONNRESET: return LostConnection::Reset;
        case WSAETIMEDOUT:
        case WSAECONNABORTED:
        case WSAEHOSTUNREACH: return LostConnection::Vanished;
        default: return LostConnection::Other;
    }
}

void set_failure(Failure why) {
    static constexpr int kCodes[] = {WSAETIMEDOUT,      WSAEDISCON, WSAENOTCONN,   WSAEINVAL,
                                     WSAHOST_NOT_FOUND, WSAENOBUFS, WSAEWOULDBLOCK,
                                     WSAEFAULT};
    ::WSASetLastError(kCodes[static_cast<int>(why)]);
}

// Winsock 1.1 has no MSG_DONTWAIT; the sockets drained are non-blocking already.
int32_t native::receive_pending(Socket socket, char *buffer, int32_t length) {
    if (seam::should_fail(seam::Point::Receive)) return injected(WSAECONNRESET, -1);
    return ::recv(socket, buffer, length, 0);
}

// Winsock 1.1 keeps the results of its look-ups per thread, so these are thread-safe as long
// as each result is copied out before the thread's next look-up.
bool lookup_host(const char *host, uint32_t *address) {
    hostent *found = ::gethostbyname(host);
    if (!found || found->h_addrtype != AF_INET || !found->h_addr_list || !found->h_addr_list[0])
        return false;
    std::memcpy(address, found->h_addr_list[0], sizeof *address);
    return true;
}

uint32_t parse_address(const char *text) { return ::inet_addr(text); }

bool has_reverse_name(uint32_t address) {
    if (seam::should_fail(seam::Point::ReverseLookup)) return injected(WSANO_DATA, false);
    return ::gethostbyaddr(reinterpret_cast<const char *>(&address), sizeof address, AF_INET) !=
           nullptr;
}

void limit_name_service_waits() {}

bool listener_reuses_address(bool) { return true; }

// Winsock 1.1 shares a port only through SO_REUSEADDR, which lets any program take it.
bool share_port(Socket) { return injected(WSAEINVAL, false); }
// Winsock 1.1's SOMAXCONN is 5; the stack clamps a larger value to its own maximum.
int listen_backlog() { return 200; }

void format_address(uint32_t address, char *out, std::size_t size) {
    in_addr value;
    value.s_addr = address;
    const char *text = ::inet_ntoa(value);
    if (size == 0) return;
    std::strncpy(out, text ? text : "", size - 1);
    out[size - 1] = '\0';
}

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

// Winsock 1.1 has no wait that remembers its sockets: select is all there is. The waiter
// keeps its select sets from one wait to the next.
struct SocketWaiter::WaitBuffers {
    SelectSets sets;
};

SocketWaiter::~SocketWaiter() { delete buffers_; }
void SocketWaiter::open() {}

void SocketWaiter::forget(Socket) {}

int SocketWaiter::wait(SocketSet *read, SocketSet *except, const timeval *timeout,
                       Wakeup *wakeup, SocketSet *lingering, SocketSet *write) {
    if (refused(timeout)) return -1;
    if (seam::should_fail(seam::Point::Wait)) return injected(WSAENETDOWN, -1);
    if (!buffers_) buffers_ = new (std::nothrow) WaitBuffers;
    if (!buffers_) return injected(WSAENOBUFS, -1);
    return select_on(buffers_->sets, read, except, timeout, wakeup, lingering, write);
}

// Nor a standing watch: the poll thread keeps to the waits above.
bool SocketWaiter::keeps_watches() const { return false; }
bool SocketWaiter::watch(Socket, Watch) { return false; }
int SocketWaiter::wait_watched(const timeval *, Wakeup *) { return injected(WSAEINVAL, -1); }
SocketWaiter::Report SocketWaiter::report(int) const { return Report{}; }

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

bool Thread::start(ThreadBody body, void *argument) {
    if (started_ || seam::should_fail(seam::Point::ThreadStart)) return false;
    body_ = body;
    argument_ = argument;
    DWORD id = 0;
    const HANDLE created = ::CreateThread(nullptr, 0, &Thread::trampoline, this, 0, &id);
    if (!created) return false;
    handle_ = created;
    started_ = true;
    launched_.store(true, std::memory_order_release);
    return true;
}

void Thread::join() {
    if (!started_) return;
    ::WaitForSingleObject(handle_, INFINITE);
    ::CloseHandle(handle_);
    handle_ = nullptr;
    started_ = false;
}

void Thread::detach() {
    while (!launched_.load(std::memory_order_acquire)) sleep_ms(0);
    if (!started_) return;
    ::CloseHandle(handle_);
    handle_ = nullptr;
    started_ = false;
}

Event::~Event() {
    if (created_) ::CloseHandle(handle_);
}

// An auto-reset kernel event to sleep on. A wake-up that finds the sleeper gone leaves it
// signalled; the next sleep then returns at once and the caller looks at the flag again.
bool Event::create() {
    if (created_ || seam::should_fail(seam::Point::EventCreate)) return false;
    handle_ = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    created_ = handle_ != nullptr;
    return created_;
}

void Event::sleep() { ::WaitForSingleObject(handle_, INFINITE); }
void Event::wake() { ::SetEvent(handle_); }

// Held for short steps only: a short spin before sleeping usually finds it free.
Lock::Lock() { ::InitializeCriticalSectionAndSpinCount(&mutex_, 4000); }
Lock::~Lock() { ::DeleteCriticalSection(&mutex_); }
void Lock::acquire() { ::EnterCriticalSection(&mutex_); }
void Lock::release() { ::LeaveCriticalSection(&mutex_); }

void sleep_ms(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

int64_t monotonic_us() {
    static const int64_t frequency = [] {
        LARGE_INTEGER value;
        ::QueryPerformanceFrequency(&value);
        return static_cast<int64_t>(value.QuadPart);
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart / frequency * 1000000 +
                                now.QuadPart % frequency * 1000000 / frequency);
}

void native::message_box(const char *text, const char *caption) {
    ::MessageBoxA(nullptr, text, caption, MB_OK);
}

}  // namespace velmor::platform
