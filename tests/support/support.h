// Test helpers: loopback peers on raw sockets, bounded waits and background threads, all on
// the library's own platform layer so that no test asks which platform it runs on.
#ifndef VELMOR_TEST_SUPPORT_H
#define VELMOR_TEST_SUPPORT_H

#include "platform/platform.h"
#include "velmor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmor::test {

using platform::Socket;
using platform::kNoSocket;

constexpr const char *kLoopback = "127.0.0.1";

inline uint32_t loopback_address() { return platform::parse_address(kLoopback); }

// An IPv4 address in network order from its four bytes, as written: a.b.c.d.
uint32_t address_of_bytes(unsigned char a, unsigned char b, unsigned char c, unsigned char d);

// A time-out of so many milliseconds.
timeval milliseconds(int value);

// Holds one start of the library's socket layer and one of the helpers' own (they are two
// copies of the platform layer when a test links the shared library).
class SocketLayer {
public:
    SocketLayer();
    ~SocketLayer();
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// An owned raw socket.
class RawSocket {
public:
    RawSocket() = default;
    explicit RawSocket(Socket handle) : handle_(handle) {}
    ~RawSocket() { reset(); }
    RawSocket(RawSocket &&other) noexcept : handle_(other.release()) {}
    RawSocket &operator=(RawSocket &&other) noexcept {
        reset(other.release());
        return *this;
    }
    Socket get() const { return handle_; }
    bool valid() const { return handle_ != kNoSocket; }
    Socket release() {
        Socket handle = handle_;
        handle_ = kNoSocket;
        return handle;
    }
    void reset(Socket handle = kNoSocket) {
        if (handle_ != kNoSocket) platform::close_socket(handle_);
        handle_ = handle;
    }
    // Closes with a reset instead of an orderly end (the peer reads an error, not the end).
    void abort();

    int32_t send(const std::string &bytes) const;
    // Sends every byte, in as many sends as it takes; false on failure.
    bool send_all(const std::string &bytes) const;
    // One read of at most `limit` bytes within `timeout_ms`: the bytes, or empty on time-out,
    // close or error. `closed` (optional) tells a close or error from a time-out.
    std::string receive(int timeout_ms, int limit = 65536, bool *closed = nullptr) const;
    // Reads until `count` bytes came, the peer closed, or `timeout_ms` passed.
    std::string receive_exactly(std::size_t count, int timeout_ms) const;
    // Reads until the peer closes (or `timeout_ms` passes): all that came, and whether it closed.
    std::string receive_until_close(int timeout_ms, bool *closed = nullptr) const;
    // True when the peer has closed the connection within `timeout_ms` (data before it is read
    // and dropped).
    bool sees_close(int timeout_ms) const;

private:
    Socket handle_ = kNoSocket;
};

// Closes a stream socket so that its peer gets a reset: it waits (5 s at most) until bytes
// from the peer are there unread, which make the close abortive. False if none came.
bool reset_with_unread_bytes(RawSocket &socket);

// A listening stream socket on 127.0.0.1 and an ephemeral port.
class TcpListener {
public:
    TcpListener();
    uint16_t port() const { return port_; }
    Socket handle() const { return socket_.get(); }
    // Accepts one connection within `timeout_ms`, or an invalid socket.
    RawSocket accept(int timeout_ms = 5000) const;

private:
    RawSocket socket_;
    uint16_t port_ = 0;
};

// Opens a client stream connection of the library to the listener (with optional callbacks)
// and accepts its other end into *peer: the connection, or null when the open failed.
Connection *connect_client(const TcpListener &listener, RawSocket *peer,
                           ConnectionNotify on_receive = nullptr,
                           ConnectionNotify on_close = nullptr);

// A connected raw stream socket to 127.0.0.1:port (invalid if the connect failed).
RawSocket connect_to(uint16_t port);
// Lets the process hold at least `count` descriptors, raising its soft limit where there is
// one: false when even the hard limit is lower.
bool allow_descriptors(long count);
// A datagram socket bound to 127.0.0.1 and an ephemeral port.
RawSocket bound_datagram_socket(uint16_t *port = nullptr);
int32_t send_datagram(const RawSocket &socket, uint16_t port, const std::string &bytes);
// One datagram read within `timeout_ms`, and its sender: the bytes, or empty (nothing came,
// or the read failed).
std::string receive_datagram(const RawSocket &socket, int timeout_ms, platform::Sender *from);

// A port that is free now for streams (or datagrams): bound, read back and let go (the
// service binds it right after).
uint16_t free_port(bool datagram = false);

// Socket calls that only tests make, beside the platform layer's (support/sockets_*.cpp).
// Sends out-of-band (urgent) data, as a misbehaving peer does: the count sent, or -1.
int32_t send_urgent(Socket socket, const char *bytes, int32_t length);
// The local port of a bound socket, and the peer's port of a connected one (host order), or 0.
uint16_t local_port(Socket socket);
uint16_t peer_port(Socket socket);
// Binds to one IPv4 address (network order) and port (host order).
bool bind_address(Socket socket, uint32_t address, uint16_t port);
// Has a datagram socket report the ICMP errors that answer its sends to its reads and waits,
// as an application may ask (Linux: IP_RECVERR): false where the platform has no such switch.
bool report_icmp_errors(Socket socket);

// What the platform reports (getsockopt) for a socket's send or receive buffer, or -1. Linux
// reports twice the value set, and has a floor; compare with a socket the test set itself.
int buffer_size(Socket socket, platform::SocketOption which);

// Whether this is the Windows build (where the README promises a result of its own).
bool on_windows();

// Byte `offset` of a test pattern: 32-bit counters, low byte first, so that a lost, doubled or
// swapped block shows as a wrong byte where it happened.
char pattern_byte(uint64_t offset);
// `count` bytes of the pattern from `offset` on.
std::string pattern(uint64_t offset, std::size_t count);
// Whether `part` is where `whole` begins.
bool is_prefix(const std::string &part, const std::string &whole);

// Makes the handle number `target` refer to the socket `source` refers to (the other socket
// that `target` named is closed): false where the platform cannot (Windows has no such call).
bool replace_socket(Socket target, Socket source);

// Whether the socket is in blocking mode: 1 or 0, or -1 where the platform cannot tell
// (Windows Sockets has no call that says).
int is_blocking(Socket socket);
// 1 when keepalive is on for the socket, 0 when off, -1 when the system does not say.
int keepalive_of(Socket socket);
// A stream socket's keepalive times as the system reports them; -1 for each one the platform
// does not let a socket set (Windows Sockets 1.1: all of them).
struct KeepaliveTimes {
    int idle_s = -1;
    int interval_s = -1;
    int probes = -1;
    int user_timeout_ms = -1;
};
KeepaliveTimes keepalive_times_of(Socket socket);

// How long a wait for something that must come may take before it counts as a hang: a wait
// follows what it waits for and ends as soon as that comes, so only a test that fails waits
// this long, while a loaded machine may take seconds for what an idle one does at once.
constexpr int kHangBoundMs = 60000;

// Polls `condition` every millisecond until it holds or `timeout_ms` passes.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = kHangBoundMs);

// A background thread running a function; joined when destroyed.
class Background {
public:
    explicit Background(std::function<void()> body);
    ~Background();
    void join();

private:
    static void run(void *self);
    std::function<void()> body_;
    platform::Thread thread_;
};

// A value written on one thread and awaited on another.
class Latch {
public:
    void open() { open_.store(true); }
    bool is_open() const { return open_.load(); }
    bool wait(int timeout_ms = kHangBoundMs) const {
        return wait_until([this] { return is_open(); }, timeout_ms);
    }

private:
    std::atomic<bool> open_{false};
};

int64_t elapsed_ms_since(int64_t start_us);

// How late the scheduler wakes a thread while this lives: a thread of its own sleeps in short
// steps and keeps the worst lateness of a wake-up. A test that bounds a promise of the library
// from above (an end within so long, a wait that stops at its time-out) widens its bound by what
// this saw over the same interval: on a loaded machine, a CI host shared with other builds,
// every wake-up on the way to what the test observes may come that late, so a fixed slack is
// either a deadline that decides on a busy machine or too loose to catch anything on a quiet
// one. Widened this way, the bound stays tight where the machine is quiet and a broken promise
// shows, and grows only by the lateness the machine itself showed.
class SchedulerLateness {
public:
    SchedulerLateness();
    ~SchedulerLateness();
    SchedulerLateness(const SchedulerLateness &) = delete;
    SchedulerLateness &operator=(const SchedulerLateness &) = delete;

    // The worst lateness of one wake-up seen so far.
    int64_t worst_ms() const { return worst_us_.load() / 1000; }
    // `bound_ms` plus the worst lateness once for each wake-up that may lie between the call
    // and what the test observes: the service's thread, a thread it hands the work to, and the
    // test's own.
    int64_t widen(int64_t bound_ms) const { return bound_ms + kWakeUps * worst_ms(); }

private:
    static constexpr int64_t kWakeUps = 3;
    static constexpr int kStepMs = 5;
    void sample();
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> worst_us_{0};
    Background sampler_;  // last: it starts once the rest is ready
};

// What the process holds: open handles (file descriptors) and threads, or -1 where the
// platform cannot tell. On Windows the threads are those that began in the test program or the
// library, not the system's own helpers (see process_win32.cpp).
int open_handle_count();
int thread_count();
// Waits (kHangBoundMs at most) until the process runs no more threads than `count`: a thread that
// ended, even one joined, may still be counted for a moment, and one counted at the start
// may end meanwhile, so only growth is a thread left behind.
bool threads_at_most(int count);
// CPU time the whole process has used, in milliseconds.
int64_t process_cpu_ms();

}  // namespace velmor::test

#endif
