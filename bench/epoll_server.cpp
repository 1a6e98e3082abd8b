// The raw limit, event-driven: one thread, one level-triggered epoll set, non-blocking
// sockets, no library. What a careful hand-written single-threaded server costs on this
// machine. Its bulk mode keeps what a socket does not take at once in a queue per connection,
// sent as the socket drains, and stops reading a connection while its queue is long.
// Usage: bench_epoll_server echo|count|once|bulk PORT   (stops when standard input ends)
#include "bench_util.h"
#include "raw_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <unordered_map>

namespace {

std::atomic<uint64_t> handled{0};

// Bulk mode's queues, by socket.
using QueuedOutput = std::unordered_map<int, std::unique_ptr<bench::OutputQueue>>;

void watch(int epoll_fd, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
}

void accept_all(int epoll_fd, int listen_fd) {
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN: the backlog is empty
        watch(epoll_fd, fd);
    }
}

// One read of what is there, sent straight back. The replies here are 64 bytes and always fit
// the socket buffer; a connection whose reply does not is simply dropped, not queued.
bool echo_once(int fd) {
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return got < 0 && errno == EAGAIN;
    handled.fetch_add(1, std::memory_order_relaxed);
    return ::send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == got;
}

// One read, sent straight back while nothing is queued, the rest queued behind what is.
bool echo_queued(int fd, bench::OutputQueue *queue) {
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return got < 0 && (errno == EAGAIN || errno == EINTR);
    handled.fetch_add(1, std::memory_order_relaxed);
    return queue->send_or_queue(fd, buffer, static_cast<size_t>(got));
}

// What a bulk connection's event calls for: the queue sent on when there is room, a read
// while reading is on; a connection that failed or ended is closed with its queue.
void serve_queued(int epoll_fd, int fd, uint32_t ready, QueuedOutput *outputs) {
    std::unique_ptr<bench::OutputQueue> &queue = (*outputs)[fd];
    if (!queue) queue = std::make_unique<bench::OutputQueue>();
    bool alive = true;
    if (ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) alive = queue->flush(fd);
    if (alive && queue->reading() && (ready & (EPOLLIN | EPOLLERR | EPOLLHUP)))
        alive = echo_queued(fd, queue.get());
    if (alive) {
        epoll_data_t data{};
        data.fd = fd;
        queue->follow(epoll_fd, fd, data);
    } else {
        outputs->erase(fd);
        ::close(fd);  // closing also takes it out of the epoll set
    }
}

void drain_datagrams(int fd) {
    char buffer[2048];
    while (::recv(fd, buffer, sizeof buffer, 0) >= 0) handled.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0;
    const bench::Mode mode = bench::parse_server_args(argc, argv, &port);
    const int type = mode == bench::Mode::Count ? SOCK_DGRAM : SOCK_STREAM;
    const int listen_fd = bench::open_bound(type, SOCK_NONBLOCK, port, "epoll server");
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    watch(epoll_fd, listen_fd);
    bench::exit_when_stdin_ends(&handled);
    bench::announce_ready();

    QueuedOutput outputs;
    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listen_fd) {
                if (mode == bench::Mode::Count) drain_datagrams(fd);
                else accept_all(epoll_fd, fd);
            } else if (mode == bench::Mode::Bulk) {
                serve_queued(epoll_fd, fd, events[i].events, &outputs);
            } else if (!echo_once(fd) || mode == bench::Mode::Once) {
                ::close(fd);  // closing also takes it out of the epoll set
            }
        }
    }
}
