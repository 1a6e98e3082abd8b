// The load generator, on raw blocking sockets, one thread per connection or sender. Every run
// is bounded by a duration and a count, talks to 127.0.0.1 only, and every wait on the server
// has a time-out, so a run ends by itself whatever the server does. Its pingpong mode is also
// the raw blocking client that the velmor Transact client is compared with.
//
//   bench_loadgen pingpong PORT CONNECTIONS SECONDS MAX   64-byte round trips, one outstanding
//                                                          per persistent connection
//   bench_loadgen single-read PORT WORKERS SECONDS MAX    connect, send 64 bytes, read the reply
//                                                          until the server closes, close
//   bench_loadgen udp      PORT SENDERS SECONDS MAX RATE  64-byte datagrams; RATE per second in
//                                                          total, 0 for flat out
//
// Prints one line: ops= seconds= p50_us= p99_us= max_us= errors= (for udp, ops are datagrams sent and
// there are no round trips).
#include "bench_util.h"
#include "raw_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;

// Past this many failures a worker stops: the server is gone, not just slow.
constexpr uint64_t kMaxErrorsPerWorker = 100;

// A blocking stream socket connected to 127.0.0.1:port, or -1. Linux applies the send
// time-out to connect too, so a connection the server never takes is bounded as well.
// No TCP_NODELAY: neither the velmor client nor the servers set it, and with one message in
// flight per connection nothing waits on the small-segment rule anyway.
int connect_stream(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval timeout = {bench::kReplyTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const sockaddr_in address = bench::loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool receive_exact(int fd, char *buffer, size_t length) {
    while (length > 0) {
        const ssize_t got = ::recv(fd, buffer, length, 0);
        if (got <= 0) return false;
        buffer += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

struct Worker {
    int fd = -1;
    uint64_t ops = 0;
    uint64_t errors = 0;
    bench::Samples samples;
};

bool ping(int fd, const char *message, char *reply) {
    return bench::send_all(fd, message, bench::kMessageSize) &&
           receive_exact(fd, reply, bench::kMessageSize) &&
           std::memcmp(message, reply, bench::kMessageSize) == 0;
}

void pingpong_worker(Worker *w, Clock::time_point deadline, uint64_t limit) {
    char message[bench::kMessageSize];
    char reply[bench::kMessageSize];
    bench::fill_message(message);
    while (w->ops < limit && Clock::now() < deadline) {
        const Clock::time_point start = Clock::now();
        if (!ping(w->fd, message, reply)) {
            ++w->errors;  // lost, short or wrong: this connection's run ends
            return;
        }
        w->samples.push_back(bench::nanoseconds_since(start));
        ++w->ops;
    }
}

void single_read_worker(Worker *w, int port, Clock::time_point deadline, uint64_t limit) {
    char message[bench::kMessageSize];
    char reply[4096];
    bench::fill_message(message);
    while (w->ops < limit && w->errors < kMaxErrorsPerWorker && Clock::now() < deadline) {
        const Clock::time_point start = Clock::now();
        const int fd = connect_stream(port);
        bool ok = fd >= 0 && bench::send_all(fd, message, sizeof message);
        size_t got = 0;
        while (ok) {  // the reply, then the server's close
            const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
            if (n == 0) break;
            if (n < 0 || got + static_cast<size_t>(n) >= sizeof reply) ok = false;
            else got += static_cast<size_t>(n);
        }
        if (fd >= 0) ::close(fd);
        if (ok && got == sizeof message && std::memcmp(message, reply, got) == 0) {
            w->samples.push_back(bench::nanoseconds_since(start));
            ++w->ops;
        } else {
            ++w->errors;
        }
    }
}

void sleep_until(Clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    timespec target{static_cast<time_t>(ns.count() / 1000000000),
                    static_cast<long>(ns.count() % 1000000000)};
    // steady_clock is CLOCK_MONOTONIC here; an absolute deadline keeps the pace from drifting.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) != 0) {
    }
}

// interval: zero for flat out, else the time between two datagrams of this sender.
void udp_worker(Worker *w, int port, Clock::time_point start, Clock::time_point deadline,
                uint64_t limit, Clock::duration interval) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = bench::loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address)) {
        ++w->errors;
        if (fd >= 0) ::close(fd);
        return;
    }
    char message[bench::kMessageSize];
    bench::fill_message(message);
    uint64_t attempts = 0;
    for (Clock::time_point now = Clock::now(); w->ops < limit && now < deadline;) {
        if (interval.count() > 0) {
            // The schedule is absolute: a sender that fell behind catches up without sleeping.
            const Clock::time_point due = start + interval * static_cast<int64_t>(attempts);
            if (due >= deadline) break;
            if (now < due) sleep_until(due);
        }
        ++attempts;
        if (::send(fd, message, sizeof message, 0) == static_cast<ssize_t>(sizeof message))
            ++w->ops;
        else
            ++w->errors;  // e.g. refused while nothing listens; the server's count tells loss
        now = Clock::now();
    }
    ::close(fd);
}

int usage(const char *program) {
    std::fprintf(stderr,
                 "usage: %s pingpong|single-read PORT THREADS SECONDS MAX\n"
                 "       %s udp PORT SENDERS SECONDS MAX RATE\n",
                 program, program);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) return usage(argv[0]);
    const std::string mode = argv[1];
    const int port = static_cast<int>(bench::parse_long(argv[2], 1, 65535, "port"));
    const int threads = static_cast<int>(bench::parse_long(argv[3], 1, 256, "thread count"));
    const double seconds = bench::parse_seconds(argv[4]);
    const uint64_t max_ops =
        static_cast<uint64_t>(bench::parse_long(argv[5], 1, 100000000, "count"));
    const bool udp = mode == "udp";
    if ((udp && argc != 7) || (!udp && argc != 6) ||
        (mode != "pingpong" && mode != "single-read" && !udp))
        return usage(argv[0]);
    const long rate = udp ? bench::parse_long(argv[6], 0, 10000000, "rate") : 0;

    std::vector<Worker> workers(static_cast<size_t>(threads));
    const uint64_t per_worker = (max_ops + threads - 1) / threads;
    if (mode == "pingpong") {
        // Connect one by one and make one untimed round trip each, so every connection is
        // accepted and served before the clock starts.
        char message[bench::kMessageSize];
        char reply[bench::kMessageSize];
        bench::fill_message(message);
        for (Worker &w : workers) {
            w.fd = connect_stream(port);
            if (w.fd < 0 || !ping(w.fd, message, reply)) {
                std::fprintf(stderr, "loadgen: connection %d to port %d failed\n",
                             static_cast<int>(&w - workers.data()), port);
                return 1;
            }
        }
    }
    for (Worker &w : workers)
        if (!udp) w.samples.reserve(static_cast<size_t>(std::min<uint64_t>(per_worker, 4000000)));

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const Clock::duration interval =
        rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(threads) / rate))
                 : Clock::duration::zero();
    std::vector<std::thread> running;
    for (Worker &w : workers) {
        if (mode == "pingpong") running.emplace_back(pingpong_worker, &w, deadline, per_worker);
        if (mode == "single-read") running.emplace_back(single_read_worker, &w, port, deadline, per_worker);
        if (udp) running.emplace_back(udp_worker, &w, port, start, deadline, per_worker, interval);
    }
    for (std::thread &t : running) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    uint64_t ops = 0;
    uint64_t errors = 0;
    std::vector<bench::Samples> samples;
    for (Worker &w : workers) {
        ops += w.ops;
        errors += w.errors;
        samples.push_back(std::move(w.samples));
        if (w.fd >= 0) ::close(w.fd);
    }
    bench::print_result(ops, elapsed, samples, errors);
    return 0;
}
