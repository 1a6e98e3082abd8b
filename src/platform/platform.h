// The thin OS layer: sockets, waits, threads, events, locks and the one message box.
// Two backends implement it, posix.cpp and win32.cpp, with what they share in common.cpp;
// nothing above this header asks which platform it runs on. Each verb returns what Winsock
// 1.1 would let a caller see, so the library behaves the same on both.
#ifndef VELMOR_PLATFORM_H
#define VELMOR_PLATFORM_H

#include "velmor.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The native parts of Thread, Event and Lock, which they hold by value.
#ifdef _WIN32
#include "platform/win32_types.h"
#else
#include "platform/posix_types.h"
#endif

namespace velmor::platform {

using Socket = velmor_socket;
constexpr Socket kNoSocket = VELMOR_NO_SOCKET;
constexpr uint32_t kAddressNone = 0xFFFFFFFFu;

// ---- socket layer start count ------------------------------------------------------------

// Adds one start of the socket layer: 0, or -1.
int32_t start_sockets();
// Ends one start: 0, or -1 when none is held.
int32_t end_sockets();

// ---- sockets -------------------------------------------------------------------------------
// Creation fails (kNoSocket) while no start of the socket layer is held.

enum class SocketOption { ReuseAddress, SendBuffer, ReceiveBuffer };
// The value the system keeps for a buffer option (Linux keeps twice what was set), or -1.
int option_of(Socket socket, SocketOption option);

Socket open_stream_socket();
Socket open_datagram_socket();
bool set_option(Socket socket, SocketOption option, int value);
// TCP keepalive on a stream socket: where the system lets a socket set its times, the first
// probe goes after `idle_seconds` of silence and the connection fails once the probes that
// follow go unanswered (and once output goes unacknowledged for as long); elsewhere keepalive
// is on with the system's times. False when the system refused it.
bool keep_alive(Socket socket, int idle_seconds);
// The largest send and receive buffer the system lets a socket set (Linux: the lesser of
// net.core.rmem_max and net.core.wmem_max, as they are now), or INT32_MAX where it sets none.
int32_t most_socket_buffer();
// The local port a socket is bound to (host order), or 0.
uint16_t local_port(Socket socket);
// What a socket handed in by the application is: an IPv4 stream socket that listens, an IPv4
// datagram socket bound to a port, or neither (also a handle that is no socket, whose code
// the failed call leaves). Only asks: the socket is left as it was.
enum class SocketKind { Listener, BoundDatagram, Other };
SocketKind kind_of(Socket socket);
// Whether the switch took: reads of a socket whose switch failed still wait for data.
bool set_nonblocking(Socket socket);
bool bind_any(Socket socket, uint16_t port);
bool listen_on(Socket socket, int backlog);
// Accepts one pending connection; the peer's IPv4 address (network order) goes to *peer.
// On failure, *exhausted (if given) tells whether the process or system ran out of
// descriptors or buffers, which leaves the connection pending.
Socket accept_on(Socket socket, uint32_t *peer, bool *exhausted = nullptr);
// The same, with the accepted socket switched to non-blocking mode: in the accept itself where
// the system can, which saves two calls per connection. Whether the switch took is not told.
Socket accept_nonblocking(Socket socket, uint32_t *peer, bool *exhausted);
// The port of an application's 32-bit argument: only its low 16 bits count (70000 is 4464),
// for clients and services alike.
inline uint16_t low_port_bits(int32_t port) { return static_cast<uint16_t>(port & 0xFFFF); }
// Blocking connect to an IPv4 address (network order) and port (host order).
bool connect_to(Socket socket, uint32_t address, uint16_t port);
// One send / send-to / receive call, no flags. A negative length fails with -1; a send to a
// closed peer fails with -1 and raises no signal.
int32_t send_bytes(Socket socket, const char *bytes, int32_t length);
int32_t send_to(Socket socket, const char *bytes, int32_t length, uint32_t address, uint16_t port);
int32_t receive_bytes(Socket socket, char *buffer, int32_t length);
// Whether the stream's next byte is urgent data (POSIX: sockatmark). A read there skips it and
// waits for what follows, which may never come, although a wait may report such a socket
// readable (on Linux a small receive window makes even a lone urgent byte readable). On
// Windows always false: the reads are left as they were.
bool at_urgent_mark(Socket socket);
// Where a datagram came from: its IPv4 address (network order) and port (host order).
struct Sender {
    uint32_t address = 0;
    uint16_t port = 0;
};
// Reads up to `count` datagrams from a non-blocking datagram socket, into `count` buffers of
// `size` bytes each laid end to end: in one system call where the platform has one (Linux:
// recvmmsg), else one datagram. lengths[i] gets the i-th datagram's length, as receive_bytes
// would return it (a longer datagram is cut to `size`), senders[i] its sender. Returns how
// many were read, at least one; or -1 as receive_bytes fails (would-block when none was
// queued), nothing read.
int32_t receive_datagrams(Socket socket, char *buffers, int32_t size, int32_t count,
                          int32_t *lengths, Sender *senders);
// One receive of one datagram, with its sender: as receive_bytes returns.
int32_t receive_from(Socket socket, char *buffer, int32_t length, Sender *from);
// Whether the last receive of this thread from a datagram socket failed with an error that
// the socket held instead of a datagram: the answer of a port or host that an earlier send
// could not reach (Windows: WSAECONNRESET, WSAENETRESET on an unconnected socket, which
// Winsock 1.1 cannot turn off; POSIX: ECONNREFUSED and the like, on a connected socket or
// one with IP_RECVERR). The datagrams queued behind it are still there to be read.
bool last_receive_was_socket_error();
// Takes the error a socket holds (SO_ERROR; on Linux also the queue of ICMP errors that
// IP_RECVERR keeps), so that its waits stop reporting it.
void take_socket_error(Socket socket);
// Whether the last socket call of this thread that failed did so only because it would have
// had to wait (a non-blocking socket with nothing to read).
bool last_call_would_block();
// How the connection was lost, after a read or send of a stream socket failed on this thread:
// the peer reset it; it vanished (keepalive or unacknowledged output gave it up, or a router
// said the peer is unreachable); or otherwise.
enum class LostConnection { Reset, Vanished, Other };
LostConnection last_loss();
// Whether a stream socket whose read just found the end of the stream had lost its connection
// instead. Linux reports a reset to one call only: when a send on another thread took it, the
// read finds just the end, on a connection already closed (an orderly end leaves it half
// open). Winsock 1.1 cannot be asked: false there (Windows reports a reset to every call that
// follows; Wine, as Linux does, to one).
bool end_was_a_loss(Socket socket);
// The datagrams the system dropped at this socket for want of room in its receive buffer, since
// it was made; 0 where the system does not tell (Windows).
uint64_t datagrams_dropped_by_system(Socket socket);
// The calling thread's error code (errno, or WSAGetLastError()).
int last_error();
void set_last_error(int error);
// Keeps the thread's error code across a cleanup on a failure path, whose own calls would
// change it: the code the caller reads is the failed step's.
class ErrorKept {
public:
    ErrorKept() : code_(last_error()) {}
    ~ErrorKept() { set_last_error(code_); }
    ErrorKept(const ErrorKept &) = delete;
    ErrorKept &operator=(const ErrorKept &) = delete;

private:
    const int code_;
};
// Why a call failed where no system call said so, set as the platform's own code (POSIX,
// Windows): the time-out passed (ETIMEDOUT, WSAETIMEDOUT); the peer ended its stream in order
// (ESHUTDOWN, WSAEDISCON); the object holds no socket (ENOTCONN, WSAENOTCONN); an argument
// that cannot be used (EINVAL, WSAEINVAL); a host text that gives no address (ENXIO,
// WSAHOST_NOT_FOUND); no memory or thread to be had (ENOMEM, WSAENOBUFS); no room for the
// bytes now, though there may be later (EAGAIN, WSAEWOULDBLOCK); bytes given by a null
// pointer (EFAULT, WSAEFAULT).
enum class Failure {
    TimedOut,
    PeerEnded,
    NoSocket,
    InvalidArgument,
    NameNotFound,
    NoResources,
    WouldBlock,
    BadAddress
};
void set_failure(Failure why);
// Ends the sending side only: the peer reads an orderly close after what was sent.
void shutdown_send(Socket socket);
// Ends both directions: the peer sees the close at once, and a wait on the socket in another
// thread wakes, while the handle itself stays reserved until close_socket.
void shutdown_both(Socket socket);
void close_socket(Socket socket);
// Reads and drops what is pending on a non-blocking socket, a bounded amount at a time: true
// once the peer has closed (or the connection failed), false while it is still open.
bool drain_socket(Socket socket);
// Whether a listener enables address reuse. A stream listener does, so that a port whose last
// connections still linger in the kernel can be listened on again. A POSIX datagram socket
// has no such state, and there reuse would let a second service bind a port that another
// holds and take its datagrams; Winsock 1.1 gives no exclusive use either way, so it reuses.
bool listener_reuses_address(bool datagram);
// Lets sockets of this user in this or other processes bind the port this socket binds next,
// the system spreading the connections (or datagrams) among them (POSIX: SO_REUSEPORT). False
// where no safe way exists (Winsock 1.1's address reuse would let any program take the port),
// with InvalidArgument as the reason, or when the system refused it.
bool share_port(Socket socket);
// The listen backlog: the platform's usual maximum, so that a burst of connects waits in the
// kernel instead of being refused.
int listen_backlog();

// ---- names ---------------------------------------------------------------------------------

// Host-name look-up: the first IPv4 address (network order), or false. Thread-safe.
bool lookup_host(const char *host, uint32_t *address);
// The IPv4 address-text parser: dotted decimal and its short, octal and hex forms;
// kAddressNone when the text does not parse.
uint32_t parse_address(const char *text);
// Whether the address has a reverse name. Thread-safe.
bool has_reverse_name(uint32_t address);
// Makes the calling thread's name-service queries give up soon (POSIX: one try of a second at
// each name server), for a thread whose look-ups someone may be waiting to join. Winsock 1.1
// has no such setting; there it does nothing.
void limit_name_service_waits();
// Dotted-decimal text of an address into out (at least 16 bytes).
void format_address(uint32_t address, char *out, std::size_t size);

// ---- waits ---------------------------------------------------------------------------------

// The wait set of the socket layer: 64 sockets, as Winsock 1.1's select holds by default, or as
// many as reserve() made room for (a service that serves more sessions).
class SocketSet {
public:
    static constexpr int kCapacity = 64;
    SocketSet() = default;
    ~SocketSet();
    // A copy holds what the original holds, as far as the memory for it can be had.
    SocketSet(const SocketSet &other);
    SocketSet &operator=(const SocketSet &other);

    // Room for at least `capacity` sockets from now on, the entries kept: false without the
    // memory, the set then as it was. Never in a hot path: it allocates when it grows.
    bool reserve(int capacity);
    int capacity() const { return capacity_; }
    // Adds the socket if the set has room; false if full. Callers add distinct sockets.
    bool add(Socket socket);
    // A look through the entries; after sort_for_lookup() a binary search, so that a caller
    // who looks up every socket it waited on pays for that in the log of the set's size.
    bool contains(Socket socket) const;
    int size() const { return count_; }
    bool full() const { return count_ >= capacity_; }
    void clear() {
        count_ = 0;
        sorted_ = false;
    }
    Socket at(int index) const { return sockets_[index]; }
    // Keeps the entries for whose index `keep(i)` is true, in order, and returns how many:
    // how a wait reduces a set to its results. `keep` may read at(i) of the entry it is asked.
    template <typename Keep>
    int keep_where(Keep keep) {
        int kept = 0;
        for (int i = 0; i < count_; ++i) {
            if (keep(i)) sockets_[kept++] = sockets_[i];
        }
        count_ = kept;
        sorted_ = false;
        return kept;
    }
    // Orders the entries by handle, for contains() (the order of the waits is lost).
    void sort_for_lookup();

private:
    Socket own_[kCapacity];
    Socket *sockets_ = own_;
    int capacity_ = kCapacity;
    int count_ = 0;
    bool sorted_ = false;
};

// The most sockets one wait of this platform serves well: the highest session limit a
// service takes. (Winsock's select costs far more than its share beyond that: see win32.cpp.)
int most_waited_sockets();

// A cross-thread wake-up for a thread that waits on sockets; it takes no entry of a SocketSet.
// A trigger ends the wait under way, or the next one if none is, and that wait clears it.
// Triggers given before then collapse into one, and only the first makes a system call.
class Wakeup {
public:
    Wakeup() = default;
    ~Wakeup();
    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;

    bool open();
    void close();
    bool is_open() const { return handle_ != kNoSocket; }
    // Any thread.
    void trigger();
    Socket handle() const { return handle_; }
    // The wait that found the handle readable: empties it, so that the next wait can sleep.
    void clear();

private:
    Socket handle_ = kNoSocket;
    std::atomic<bool> pending_{false};
};

// Waits until a socket of `read` is readable or one of `except` is in an exceptional state
// (urgent data), the time-out passes (null: no limit; negative: refused, -1 at once) or
// `wakeup` (may be null or closed) is triggered, which the wait then clears. Like select, it
// reduces both sets to the sockets it reports and returns their count: 0 after a time-out or
// a wake-up, -1 when the wait fails. `lingering` (may be null) are further sockets watched
// for readability outside the 64 entries; it is reduced likewise but does not count. `write`
// (may be null) are sockets waited on until they have room to send (or failed, which a send
// then tells); its reports count. A signal never ends the wait early.
int wait_sockets(SocketSet *read, SocketSet *except, const timeval *timeout, Wakeup *wakeup,
                 SocketSet *lingering = nullptr, SocketSet *write = nullptr);

// The same wait, for a thread that waits again and again on much the same sockets (a
// service's poll thread). It keeps what it waited on, so that a wait costs the kernel only the
// changes since the last one instead of a look at every socket (POSIX: an epoll set). Winsock
// 1.1 has no such wait: there it is wait_sockets. One thread uses it: the thread that owns
// the sockets it waits on, and closes each of them only after forget().
class SocketWaiter {
public:
    SocketWaiter() = default;
    ~SocketWaiter();
    SocketWaiter(const SocketWaiter &) = delete;
    SocketWaiter &operator=(const SocketWaiter &) = delete;

    // Makes what the waits keep (POSIX: the epoll set, one handle). Without it, or if it
    // cannot be made, every wait is a plain wait_sockets (whose lists the waiter still keeps,
    // so that a wait on more than 64 sockets allocates only when its sets have grown).
    void open();
    int wait(SocketSet *read, SocketSet *except, const timeval *timeout, Wakeup *wakeup,
             SocketSet *lingering = nullptr, SocketSet *write = nullptr);
    // Before the socket is closed: once closed, its number may come back as another socket,
    // which the waits must not take for this one; and a socket that another process still
    // holds (a child forked without exec) would otherwise stay in the set after the close.
    // A report of the socket from the last watched wait that was not taken yet is dropped.
    void forget(Socket socket);

    // The standing watch: the thread says what each socket is waited for only when that
    // changes, and each wait hands back only the sockets it reported, so that a wait costs
    // nothing for the sockets that stay quiet. Only where the set was opened (POSIX); where
    // it is not, the waits above are the only ones.
    bool keeps_watches() const;
    // What a socket is waited for, from the next wait on: readable, urgent data, room to send
    // (none: it leaves the set). False when the set cannot take it (no memory, the kernel
    // refuses); what it was waited for before then stays as it was.
    struct Watch {
        bool read = false;
        bool urgent = false;
        bool write = false;
    };
    bool watch(Socket socket, Watch wanted);
    // One socket's report of a watched wait, within what the socket was watched for. A
    // failed socket counts as readable and as writable: the call that follows says how.
    struct Report {
        Socket socket = kNoSocket;
        bool readable = false;
        bool urgent = false;
        bool writable = false;
    };
    // Waits as wait() does, on the watched sockets and the wake-up (may be null or closed),
    // which it clears: how many sockets it reported (0 after a time-out or a wake-up), -1
    // when the wait fails. report(i) is the i-th, until the next watched wait.
    int wait_watched(const timeval *timeout, Wakeup *wakeup);
    Report report(int index) const;

private:
    struct WatchSet;
    WatchSet *set_ = nullptr;
    // What a wait on sets builds for the system, kept from one wait to the next.
    struct WaitBuffers;
    WaitBuffers *buffers_ = nullptr;
};

// Waits until one socket is readable or the time-out passes (null: no limit): true if readable.
// False after the time-out (the error code says TimedOut), a refused time-out (EINVAL), or a
// failed wait (its own code).
bool wait_readable(Socket socket, const timeval *timeout);

// ---- threads, events, locks ----------------------------------------------------------------

using ThreadBody = void (*)(void *argument);

// One thread, joined before it is let go: nothing is detached, with one exception below.
class Thread {
public:
    Thread() = default;
    ~Thread() { join(); }
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // Once it returns true, start() touches this object no more: the thread may already be
    // ending it (see detach).
    bool start(ThreadBody body, void *argument);
    bool started() const { return started_; }
    // Waits without limit until the thread has ended, then lets its handle go.
    void join();
    // Lets the handle go without waiting: for the thread itself, when it is the one that ends
    // the object holding this Thread (a thread cannot join itself, and no other thread is left
    // to join it). Waits first, if need be, until start() is done with this object; the thread
    // must touch nothing of the object once it has freed it.
    void detach();

private:
    static native::ThreadResult VELMOR_THREAD_ENTRY trampoline(void *self);

    ThreadBody body_ = nullptr;
    void *argument_ = nullptr;
    bool started_ = false;
    native::ThreadHandle handle_{};
    // Set by start() as its last step, once the handle is stored.
    std::atomic<bool> launched_{false};
};

// An auto-reset event: one signal releases one wait; signals given while nobody waits
// collapse into one. What a signal gives is visible to the wait it releases. An event that
// was never created ignores signals and never waits.
// The signal and the wait keep to user space while they can: signalling costs a system
// call only when a thread sleeps on the event, and a wait may first spin a little, so that a
// signal that comes soon after finds the waiter awake.
class Event {
public:
    Event() = default;
    ~Event();
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    bool create();
    bool created() const { return created_; }
    void signal();
    // Waits until signalled, looking `spins` times before sleeping.
    void wait(int spins = 0);

private:
    // The backend's sleep (returns when woken, or at once if signalled) and wake-up.
    void sleep();
    void wake();

    std::atomic<int> signalled_{0};
    std::atomic<int> sleepers_{0};
    bool created_ = false;
    native::EventHandle handle_{};
};

// The size of a processor's cache line: data written by different threads is kept this far
// apart, so that one thread's writes do not take the line from the other.
constexpr std::size_t kCacheLine = 64;

// A pause inside a spin loop: lets a sibling hardware thread run and saves power.
inline void cpu_relax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// A re-entrant lock.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    void acquire();
    void release();

private:
    native::Mutex mutex_;
};

class LockGuard {
public:
    explicit LockGuard(Lock &lock) : lock_(lock) { lock_.acquire(); }
    ~LockGuard() { lock_.release(); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    Lock &lock_;
};

void sleep_ms(int milliseconds);
// The calling thread's id, which no other running thread has.
uint64_t current_thread_id();
// Monotonic time in microseconds, for tests and benchmarks.
int64_t monotonic_us();
// A time-out in microseconds, and back (the platform's time value counts seconds and
// microseconds apart).
inline int64_t to_us(const timeval &value) {
    return static_cast<int64_t>(value.tv_sec) * 1000000 + value.tv_usec;
}
inline timeval to_timeval(int64_t microseconds) {
    timeval value{};
    value.tv_sec = static_cast<decltype(value.tv_sec)>(microseconds / 1000000);
    value.tv_usec = static_cast<decltype(value.tv_usec)>(microseconds % 1000000);
    return value;
}

// ---- the one message box ----------------------------------------------------------------

// A modal box with no owner window, an OK button and no icon (standard error on POSIX).
void show_message_box(const char *text, const char *caption);

}  // namespace velmor::platform

#endif
