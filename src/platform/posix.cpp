// POSIX backend, the socket verbs, threads, events and locks (the waits are in
// posix_waits.cpp and posix_epoll.cpp, the datagram reads in posix_datagrams.cpp): behaves as the Winsock 1.1 one does wherever a caller can see it.
#include "platform/backend.h"
#include "platform/posix_time.h"
#include "platform/seam.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <resolv.h>
#include <poll.h>
#include <linux/futex.h>
#include <linux/sock_diag.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace velmor::platform {

using namespace posix;

namespace {

// Winsock counts its starts and refuses sockets while none is held; so does this layer.
std::atomic<int> socket_layer_starts{0};

Socket open_socket(int type) {
    // Windows says WSANOTINITIALISED; the nearest POSIX code is the network being down.
    if (socket_layer_starts.load(std::memory_order_relaxed) <= 0)
        return injected(ENETDOWN, kNoSocket);
    if (seam::should_fail(seam::Point::Socket)) return injected(EMFILE, kNoSocket);
    // Close-on-exec: the library lives in other people's processes and must not leak its
    // sockets into the children they start.
    return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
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

bool set_nonblocking(Socket socket) {
    if (seam::should_fail(seam::Point::NonBlocking)) return injected(EBADF, false);
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool listen_on(Socket socket, int backlog) { return ::listen(socket, backlog) == 0; }

namespace {

Socket accept_with(Socket socket, uint32_t *peer, bool *exhausted, int flags) {
    if (seam::should_fail(seam::Point::Accept)) {
        // As when the process is out of descriptors: the connection stays pending.
        if (exhausted) *exhausted = true;
        return injected(EMFILE, kNoSocket);
    }
    for (;;) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        Socket accepted = ::accept4(socket, reinterpret_cast<sockaddr *>(&address), &length, flags);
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

}  // namespace

Socket accept_on(Socket socket, uint32_t *peer, bool *exhausted) {
    return accept_with(socket, peer, exhausted, SOCK_CLOEXEC);
}

Socket accept_nonblocking(Socket socket, uint32_t *peer, bool *exhausted) {
    // A failure of the switch made at the seam leaves the socket blocking, as a failed
    // switch would.
    const bool switch_fails = seam::should_fail(seam::Point::NonBlocking);
    return accept_with(socket, peer, exhausted, SOCK_CLOEXEC | (switch_fails ? 0 : SOCK_NONBLOCK));
}

bool keep_alive(Socket socket, int idle_seconds) {
    // Six probes a sixth of the idle time apart (1 to 10 s): a vanished peer ends the
    // connection within twice the idle time at most. Output the peer never acknowledges ends
    // it within the same bound, which keepalive alone does not (its probes wait for the
    // retransmissions). Linux takes an idle time of 32767 s at most (the service's range
    // stops there); each setting is made whether or not one before it was refused.
    const int interval = std::clamp(idle_seconds / 6, 1, 10);
    const int probes = 6;
    const unsigned user_timeout_ms = static_cast<unsigned>(idle_seconds + interval * probes) * 1000u;
    const int on = 1;
    bool all_taken = ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    all_taken &=
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds) == 0;
    all_taken &= ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
    all_taken &= ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
    all_taken &= ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms,
                              sizeof user_timeout_ms) == 0;
    return all_taken;
}

namespace {

// A number from a file of /proc/sys, or `otherwise` when it cannot be read.
int64_t system_setting(const char *path, int64_t otherwise) {
    std::FILE *file = std::fopen(path, "re");
    if (!file) return otherwise;
    long long value = 0;
    const bool read = std::fscanf(file, "%lld", &value) == 1;
    std::fclose(file);
    return read && value > 0 ? value : otherwise;
}

}  // namespace

// Linux caps a socket's SO_SNDBUF and SO_RCVBUF at these without a word (the value read back
// is then not twice the one set).
int32_t most_socket_buffer() {
    constexpr int64_t kNone = INT32_MAX;
    const int64_t most = std::min(system_setting("/proc/sys/net/core/rmem_max", kNone),
                                  system_setting("/proc/sys/net/core/wmem_max", kNone));
    return static_cast<int32_t>(std::min(most, kNone));
}

uint16_t local_port(Socket socket) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

bool connect_to(Socket socket, uint32_t address, uint16_t port) {
    if (seam::should_fail(seam::Point::Connect)) return injected(ECONNREFUSED, false);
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
    if (length < 0) return injected(EINVAL, -1);
    if (seam::should_fail(seam::Point::Send)) return injected(ECONNRESET, -1);
    for (;;) {
        ssize_t sent = ::send(socket, bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) return static_cast<int32_t>(sent);
    }
}

int32_t send_to(Socket socket, const char *bytes, int32_t length, uint32_t address,
                uint16_t port) {
    if (length < 0) return injected(EINVAL, -1);
    if (seam::should_fail(seam::Point::SendTo)) return injected(ENOBUFS, -1);
    sockaddr_in destination = ipv4(address, port);
    for (;;) {
        ssize_t sent = ::sendto(socket, bytes, static_cast<size_t>(length), MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr *>(&destination), sizeof destination);
        if (sent >= 0 || errno != EINTR) return static_cast<int32_t>(sent);
    }
}

bool at_urgent_mark(Socket socket) { return ::sockatmark(socket) == 1; }

namespace {

// A stream read fails with ETIMEDOUT only when keepalive or the user time-out gave the peer up;
// callers take that code for their own wait's time-out, so it becomes the connection's loss.
int32_t lost_if_timed_out(ssize_t got) {
    if (got < 0 && errno == ETIMEDOUT) errno = ECONNABORTED;
    return static_cast<int32_t>(got);
}

}  // namespace

int32_t receive_bytes(Socket socket, char *buffer, int32_t length) {
    if (length < 0) return injected(EINVAL, -1);
    if (seam::should_fail(seam::Point::Receive)) return injected(ECONNRESET, -1);
    for (;;) {
        ssize_t got = ::recv(socket, buffer, static_cast<size_t>(length), 0);
        if (got >= 0 || errno != EINTR) return lost_if_timed_out(got);
    }
}

bool last_call_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void shutdown_send(Socket socket) {
    if (!seam::should_fail(seam::Point::Shutdown)) ::shutdown(socket, SHUT_WR);
}
void shutdown_both(Socket socket) {
    if (!seam::should_fail(seam::Point::Shutdown)) ::shutdown(socket, SHUT_RDWR);
}
void close_socket(Socket socket) {
    if (socket < 0) return;
    ::close(socket);
    // A close that fails has still let the descriptor go, as Linux's close does on EINTR.
    if (seam::should_fail(seam::Point::Close)) native::set_error(EINTR);
}

void native::set_error(int error) { errno = error; }
int last_error() { return errno; }

uint64_t datagrams_dropped_by_system(Socket socket) {
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length <= SK_MEMINFO_DROPS * sizeof memory[0])
        return 0;
    return memory[SK_MEMINFO_DROPS];
}

LostConnection last_loss() {
    switch (errno) {
        case ECONNRESET:
        case EPIPE: return LostConnection::Reset;  // a send after the reset was read
        case ETIMEDOUT:
        case ECONNABORTED:
        case EHOSTUNREACH: return LostConnection::Vanished;
        default: return LostConnection::Other;
    }
}

bool end_was_a_loss(Socket socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    return info.tcpi_state == TCP_CLOSE;
}

void set_failure(Failure why) {
    static constexpr int kCodes[] = {ETIMEDOUT, ESHUTDOWN, ENOTCONN, EINVAL,
                                     ENXIO,     ENOMEM,    EAGAIN,   EFAULT};
    errno = kCodes[static_cast<int>(why)];
}

int32_t native::receive_pending(Socket socket, char *buffer, int32_t length) {
    if (seam::should_fail(seam::Point::Receive)) return injected(ECONNRESET, -1);
    for (;;) {
        ssize_t got = ::recv(socket, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
        if (got >= 0 || errno != EINTR) return static_cast<int32_t>(got);
    }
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
    if (seam::should_fail(seam::Point::ReverseLookup)) return false;
    sockaddr_in peer = ipv4(address, 0);
    char name[NI_MAXHOST];
    return ::getnameinfo(reinterpret_cast<sockaddr *>(&peer), sizeof peer, name, sizeof name,
                         nullptr, 0, NI_NAMEREQD) == 0;
}

void limit_name_service_waits() {
    // The resolver's state is the thread's own: other threads keep their settings. Its first
    // read of the system's configuration fills structures that glibc shares between threads;
    // one thread at a time does that here (look-up workers of several services start at once).
    static pthread_mutex_t first_read = PTHREAD_MUTEX_INITIALIZER;
    ::pthread_mutex_lock(&first_read);
    const int read = ::res_init();
    ::pthread_mutex_unlock(&first_read);
    if (read != 0) return;
    _res.retrans = 1;
    _res.retry = 1;
}

bool listener_reuses_address(bool datagram) { return !datagram; }

bool share_port(Socket socket) {
    const int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}
int listen_backlog() { return SOMAXCONN; }

void format_address(uint32_t address, char *out, std::size_t size) {
    in_addr value{};
    value.s_addr = address;
    if (::inet_ntop(AF_INET, &value, out, static_cast<socklen_t>(size)) == nullptr && size > 0)
        out[0] = '\0';
}

bool Thread::start(ThreadBody body, void *argument) {
    if (started_ || seam::should_fail(seam::Point::ThreadStart)) return false;
    body_ = body;
    argument_ = argument;
    const bool created = ::pthread_create(&handle_, nullptr, &Thread::trampoline, this) == 0;
    started_ = created;
    if (created) launched_.store(true, std::memory_order_release);
    return created;
}

void Thread::join() {
    if (!started_) return;
    ::pthread_join(handle_, nullptr);
    started_ = false;
}

void Thread::detach() {
    while (!launched_.load(std::memory_order_acquire)) sleep_ms(0);
    if (!started_) return;
    ::pthread_detach(handle_);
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

uint64_t current_thread_id() { return static_cast<uint64_t>(::pthread_self()); }

int64_t monotonic_us() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void native::message_box(const char *text, const char *caption) {
    std::fprintf(stderr, "%s: %s\n", caption, text);
}

}  // namespace velmor::platform
