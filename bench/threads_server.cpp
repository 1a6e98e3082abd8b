// The raw limit, blocking: a thread per connection doing plain blocking reads and writes, and
// for datagrams one thread in a blocking receive loop. No event loop at all, so on a machine
// with more cores than connections it is the shortest path through the kernel. A blocking
// echo needs no queue for bulk loads: the send waits for the client to read, and nothing else
// waits on this thread; bulk mode only reads more at once.
// Usage: bench_threads_server echo|count|once|bulk PORT   (stops when standard input ends)
#include "bench_util.h"
#include "raw_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

std::atomic<uint64_t> handled{0};

// echo: until the client closes; once: one read, its bytes back, then close.
template <size_t kBufferSize>
void serve(int fd, bool once) {
    char buffer[kBufferSize];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        handled.fetch_add(1, std::memory_order_relaxed);
        if (!bench::send_all(fd, buffer, static_cast<size_t>(got)) || once) break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0;
    const bench::Mode mode = bench::parse_server_args(argc, argv, &port);
    const int type = mode == bench::Mode::Count ? SOCK_DGRAM : SOCK_STREAM;
    const int listen_fd = bench::open_bound(type, 0, port, "threads server");
    bench::exit_when_stdin_ends(&handled);
    bench::announce_ready();

    if (mode == bench::Mode::Count) {
        char buffer[2048];
        for (;;) {
            if (::recv(listen_fd, buffer, sizeof buffer, 0) >= 0)
                handled.fetch_add(1, std::memory_order_relaxed);
        }
    }
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (mode == bench::Mode::Bulk) std::thread(serve<65536>, fd, false).detach();
        else std::thread(serve<4096>, fd, mode == bench::Mode::Once).detach();
    }
}
