// The floor of velmor's two-thread shape, with nothing of velmor in it: one epoll thread reads
// every message into a heap block of its own and hands it over; a second thread sends the
// replies, closes and frees. What this costs is the shape itself: a malloc per message, a
// block freed on another thread than the one that filled it, one compare-and-swap per
// hand-off and a futex wake-up whenever the second thread had gone to sleep. The distance
// between velmor and this server is what velmor's own code adds on top of its shape; the
// distance between this server and the raw epoll one is what the shape costs.
// Its bulk mode adds velmor's queued sends: the second thread sends a reply at once when
// nothing is queued for its connection and queues the rest (a copy, as an application's
// bytes must be); the epoll thread, watching for room while anything is queued, sends the
// queue on, and does not read a connection while more than the high-water mark is queued.
// Its once mode ends connections as velmor's single-read service does: once a batch's replies
// are out, the second thread shuts down the sending side of each of its connections, and the
// epoll thread closes each socket once it has read the client's end.
// Usage: bench_floor_server echo|count|once|bulk PORT   (stops when standard input ends)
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
#include <mutex>
#include <thread>
#include <vector>

namespace {

// velmor reads at most this much at once, into a block of this size.
constexpr size_t kBlockSize = 4096;
// How long the second thread looks for more work before it sleeps: long enough to catch the
// next message of a busy connection, short enough not to burn a core when there is none.
constexpr int kSpins = 300;

std::atomic<uint64_t> handled{0};

// Once mode: the epoll set that a replied connection goes back to until its client finishes,
// and the mark its events carry (above any descriptor's number).
int lingering_epoll = -1;
constexpr uint64_t kLingering = uint64_t{1} << 32;

struct Session;

struct Message {
    Message *next;
    Session *session;  // bulk mode only: the queue the reply goes through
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

// A bulk connection's state. Both threads take its lock: the second thread to send or queue a
// reply, the epoll thread to send the queue on; whoever changes the queue sets the epoll
// interest that follows from it.
struct Session {
    int fd = -1;
    std::mutex lock;
    bench::OutputQueue queue;
};

// Bulk mode's epoll set: both threads change what it watches for a connection.
int bulk_epoll = -1;

// Called with the session's lock held, after its queue changed.
void follow_queue(Session *s) {
    epoll_data_t data{};
    data.ptr = s;
    s->queue.follow(bulk_epoll, s->fd, data);
}

// The second thread's send of a bulk reply. A failed send is left for the epoll thread, whose
// next read of the connection sees the error or the end.
void post_reply(Session *s, const char *bytes, size_t length) {
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->queue.send_or_queue(s->fd, bytes, length)) follow_queue(s);
}

// A once-mode connection ends as velmor ends it, after its batch, so that bytes its client sent
// after the request cannot turn the close into a reset that destroys the reply: the sending
// side is shut down, and the epoll thread closes the socket once the client has finished
// (finish_lingering).
void end_after_batch(int fd) {
    ::shutdown(fd, SHUT_WR);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kLingering | static_cast<uint32_t>(fd);
    if (::epoll_ctl(lingering_epoll, EPOLL_CTL_ADD, fd, &event) != 0) ::close(fd);
}

void finish_lingering(int fd) {
    char scratch[kBlockSize];
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) return;  // not yet
    ::epoll_ctl(lingering_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
}

// The second thread: every fd it is given stays open until a message for it ends it, so the
// epoll thread cannot see the number again before every earlier message for it is done.
void reply_loop() {
    std::vector<int> ending;  // once mode: the batch's connections
    for (;;) {
        for (Message *m = take_all(); m != nullptr;) {
            Message *next = m->next;
            if (m->fd < 0) {  // a datagram: counting it is all there is to do
                handled.fetch_add(1, std::memory_order_relaxed);
            } else if (m->session != nullptr) {
                if (m->length > 0) {
                    handled.fetch_add(1, std::memory_order_relaxed);
                    post_reply(m->session, m->bytes, m->length);
                }
                if (m->ends) {  // what is still queued goes with the connection
                    ::close(m->fd);
                    delete m->session;
                }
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
                if (m->ends && lingering_epoll >= 0) {
                    ending.push_back(m->fd);
                } else if (m->ends) {
                    ::close(m->fd);
                }
            }
            std::free(m);
            m = next;
        }
        for (const int fd : ending) end_after_batch(fd);
        ending.clear();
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
// sets them: with the system's larger defaults the floor would measure another shape. With
// BENCH_BUFFER, the buffers every server gets.
constexpr int kSessionBufferSize = 4096;

void size_buffers(int fd) {
    const int bytes = bench::buffer_bytes() > 0 ? bench::buffer_bytes() : kSessionBufferSize;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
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
    m->session = nullptr;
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
        m->session = nullptr;
        m->fd = -1;
        m->length = static_cast<uint32_t>(got);
        m->ends = false;
        hand_over(m);
    }
}

// velmor sets its stream listener's buffer options to 1 (the kernel's least) before any client
// connects, and only then each accepted socket's to 4096. That order matters on loopback: a
// connection whose handshake offered the default window keeps a segment size larger than the
// 4096-byte buffer's window ever opens to, and its client then sends only when the persist
// timer probes (tens of KB/s). Bulk mode sizes the listener as velmor does; the small
// messages of the other modes never meet this.
void size_listener(int listen_fd) {
    if (bench::buffer_bytes() > 0) return;  // the buffers given, as open_bound set them
    const int least = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
    ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
}

void accept_bulk(int listen_fd) {
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        size_buffers(fd);
        Session *s = new Session;
        s->fd = fd;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = s;
        ::epoll_ctl(bulk_epoll, EPOLL_CTL_ADD, fd, &event);
    }
}

// The end of a bulk connection: out of the epoll set, then handed over for closing, behind
// every reply that is still on its way to the second thread.
void end_bulk(Session *s) {
    ::epoll_ctl(bulk_epoll, EPOLL_CTL_DEL, s->fd, nullptr);
    Message *m = fresh_block();
    m->session = s;
    m->fd = s->fd;
    m->length = 0;
    m->ends = true;
    hand_over(m);
}

// One read of a bulk connection; false when it ended.
bool read_bulk(Session *s) {
    Message *m = fresh_block();
    const ssize_t got = ::recv(s->fd, m->bytes, kBlockSize, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        spare = m;
        return true;
    }
    if (got <= 0) {
        spare = m;
        return false;
    }
    m->session = s;
    m->fd = s->fd;
    m->length = static_cast<uint32_t>(got);
    m->ends = false;
    hand_over(m);
    return true;
}

// The epoll thread of bulk mode: listen data.ptr is null, every connection's is its Session.
void serve_bulk(int listen_fd) {
    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(bulk_epoll, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            Session *s = static_cast<Session *>(events[i].data.ptr);
            const uint32_t ready = events[i].events;
            if (s == nullptr) {
                accept_bulk(listen_fd);
                continue;
            }
            bool alive = true;
            bool reading = true;
            if (ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                std::lock_guard<std::mutex> hold(s->lock);
                alive = s->queue.flush(s->fd);
                follow_queue(s);
                reading = s->queue.reading();
            }
            if (alive && reading && (ready & (EPOLLIN | EPOLLERR | EPOLLHUP))) alive = read_bulk(s);
            if (!alive) end_bulk(s);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0;
    const bench::Mode mode = bench::parse_server_args(argc, argv, &port);
    const int type = mode == bench::Mode::Count ? SOCK_DGRAM : SOCK_STREAM;
    const int listen_fd = bench::open_bound(type, SOCK_NONBLOCK, port, "floor server");
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (mode == bench::Mode::Bulk) {
        bulk_epoll = epoll_fd;
        size_listener(listen_fd);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;  // the listening socket; a connection's is its Session
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &event);
    } else {
        watch(epoll_fd, listen_fd);
    }
    if (mode == bench::Mode::Once) lingering_epoll = epoll_fd;
    std::thread(reply_loop).detach();
    bench::exit_when_stdin_ends(&handled);
    bench::announce_ready();
    if (mode == bench::Mode::Bulk) serve_bulk(listen_fd);

    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 & kLingering) {
                finish_lingering(static_cast<int>(events[i].data.u32));
                continue;
            }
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
