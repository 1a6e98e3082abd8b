// The floor of velmor's two-thread shape, with nothing of velmor in it: one epoll thread reads
// every message into a heap block of its own and hands it over; a second thread sends the
// replies, closes and frees. What this costs is the shape itself: a malloc per message, a
// block freed on another thread than the one that filled it, one compare-and-swap per
// hand-off and a futex wake-up whenever the second thread had gone to sleep. The distance
// between velmor and this server is what velmor's own code adds on top of its shape; the
// distance between this server and the raw epoll one is what the shape costs.
// Usage: bench_floor_server echo|count|once PORT   (stops when standard input ends)
#include "bench_util.h"
#include "raw_sockets.h"

#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// velmor reads at most this much at once, into a block of this size.
constexpr size_t kBlockSize = 4096;
// How long the second thread looks for more work before it sleeps: long enough to catch the
// next message of a busy connection, short enough not to burn a core when there is none.
constexpr int kSpins = 300;

std::atomic<uint64_t> handled{0};

struct Message {
    Message *next;
    int fd;
    uint32_t length;
    bool ends;  // the second thread closes fd after this message: nothing for it comes later
    char bytes[kBlockSize];
};

// The hand-off: the epoll thread pushes, the second thread takes everything at once, so no
// single pop exists and the stack has no ABA case.
std::atomic<Message *> pending{nullptr};
// 1 while the second thread sleeps (or is about to) on this futex word.
std::atomic<uint32_t> asleep{0};

void futex_wait(std::atomic<uint32_t> *word, uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected,
              nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> *word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void hand_over(Message *message) {
    Message *head = pending.load(std::memory_order_relaxed);
    do {
        message->next = head;
    } while (!pending.compare_exchange_weak(head, message, std::memory_order_seq_cst,
                                            std::memory_order_relaxed));
    // Paired with the second thread's store of asleep before its last look at the stack: one
    // of the two sees the other, so a message is never left with both threads waiting. The
    // plain load first keeps the common case (the second thread awake) free of a second
    // locked instruction; the exchange makes sure only one wake call is made per sleep.
    if (asleep.load(std::memory_order_seq_cst) != 0 && asleep.exchange(0) != 0)
        futex_wake(&asleep);
}

// Waits for work and returns all of it, oldest first.
Message *take_all() {
    Message *taken = nullptr;
    for (;;) {
        for (int spin = 0; spin < kSpins; ++spin) {
            if (pending.load(std::memory_order_relaxed) != nullptr) {
                taken = pending.exchange(nullptr, std::memory_order_acquire);
                break;
            }
            cpu_relax();
        }
        if (taken != nullptr) break;
        asleep.store(1, std::memory_order_seq_cst);
        if (pending.load(std::memory_order_seq_cst) == nullptr) futex_wait(&asleep, 1);
        asleep.store(0, std::memory_order_relaxed);
    }
    // The stack is newest first; a connection's replies must leave in the order they came.
    Message *oldest = nullptr;
    while (taken != nullptr) {
        Message *next = taken->next;
        taken->next = oldest;
        oldest = taken;
        taken = next;
    }
    return oldest;
}

// The second thread: every fd it is given stays open until a message for it ends it, so the
// epoll thread cannot see the number again before every earlier message for it is done.
void reply_loop() {
    for (;;) {
        for (Message *m = take_all(); m != nullptr;) {
            Message *next = m->next;
            if (m->fd < 0) {  // a datagram: counting it is all there is to do
                handled.fetch_add(1, std::memory_order_relaxed);
            } else {
                if (m->length > 0) {
                    handled.fetch_add(1, std::memory_order_relaxed);
                    // 64-byte replies always fit the socket buffer; one that does not ends the
                    // connection, as in the raw epoll server. The epoll thread owns the fd's
                    // reading side, so it is told through the socket itself: after the
                    // shutdown it reads the end and hands the fd back for closing.
                    const ssize_t sent = ::send(m->fd, m->bytes, m->length, MSG_NOSIGNAL);
                    if (sent != static_cast<ssize_t>(m->length) && !m->ends)
                        ::shutdown(m->fd, SHUT_RDWR);
                }
                if (m->ends) ::close(m->fd);
            }
            std::free(m);
            m = next;
        }
    }
}

void watch(int epoll_fd, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
}

// A read that found nothing keeps its block for the next read, so each block is one message.
Message *spare = nullptr;

Message *fresh_block() {
    Message *m = spare;
    spare = nullptr;
    if (m == nullptr) m = static_cast<Message *>(std::malloc(sizeof(Message)));
    if (m == nullptr) {
        std::fprintf(stderr, "floor server: out of memory\n");
        std::_Exit(1);
    }
    return m;
}

// Every accepted socket gets velmor's 4096-byte send and receive buffers, as its admission
// sets them: with the system's larger defaults the floor would measure another shape.
constexpr int kSessionBufferSize = 4096;

void size_buffers(int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSessionBufferSize, sizeof kSessionBufferSize);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSessionBufferSize, sizeof kSessionBufferSize);
}

void accept_all(int epoll_fd, int listen_fd) {
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN: the backlog is empty
        size_buffers(fd);
        watch(epoll_fd, fd);
    }
}

// One read of a connection. A connection that ended, or whose one read (in once mode) came,
// leaves the epoll set before it is handed over, and this thread never touches it again.
void read_stream(int epoll_fd, int fd, bool once) {
    Message *m = fresh_block();
    const ssize_t got = ::recv(fd, m->bytes, kBlockSize, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        spare = m;
        return;
    }
    m->fd = fd;
    m->length = got > 0 ? static_cast<uint32_t>(got) : 0;
    m->ends = got <= 0 || once;
    if (m->ends) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    hand_over(m);
}

void read_datagrams(int fd) {
    for (;;) {
        Message *m = fresh_block();
        const ssize_t got = ::recv(fd, m->bytes, kBlockSize, 0);
        if (got < 0) {  // drained (or a passing error, which the next wake-up retries)
            spare = m;
            return;
        }
        m->fd = -1;
        m->length = static_cast<uint32_t>(got);
        m->ends = false;
        hand_over(m);
    }
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0;
    const bench::Mode mode = bench::parse_server_args(argc, argv, &port);
    const int type = mode == bench::Mode::Count ? SOCK_DGRAM : SOCK_STREAM;
    const int listen_fd = bench::open_bound(type, SOCK_NONBLOCK, port, "floor server");
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    watch(epoll_fd, listen_fd);
    std::thread(reply_loop).detach();
    bench::exit_when_stdin_ends(&handled);
    bench::announce_ready();

    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listen_fd) {
                if (mode == bench::Mode::Count) read_datagrams(fd);
                else accept_all(epoll_fd, fd);
            } else {
                read_stream(epoll_fd, fd, mode == bench::Mode::Once);
            }
        }
    }
}
