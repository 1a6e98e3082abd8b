// The raw limit, event-driven: one thread, one level-triggered epoll set, non-blocking
// sockets, no library. What a careful hand-written single-threaded server costs on this
// machine.
// Usage: bench_epoll_server echo|count|once PORT   (stops when standard input ends)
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

namespace {

std::atomic<uint64_t> handled{0};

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

    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listen_fd) {
                if (mode == bench::Mode::Count) drain_datagrams(fd);
                else accept_all(epoll_fd, fd);
            } else if (!echo_once(fd) || mode == bench::Mode::Once) {
                ::close(fd);  // closing also takes it out of the epoll set
            }
        }
    }
}
