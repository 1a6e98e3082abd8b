// The load generator, on raw blocking sockets, one thread per connection or sender. Every run
// is bounded by a duration and a count, talks to 127.0.0.1 only, and every wait on the server
// has a time-out, so a run ends by itself whatever the server does. Its pingpong mode is also
// the raw blocking client that the velmor Transact client is compared with.
//
//   bench_loadgen pingpong PORT CONNECTIONS SECONDS MAX [IDLE]
//                                                          64-byte round trips, one outstanding
//                                                          per persistent connection; IDLE more
//                                                          connections made first stay silent
//   bench_loadgen single-read PORT WORKERS SECONDS MAX    connect, send 64 bytes, read the reply
//                                                          until the server closes, close
//   bench_loadgen short PORT WORKERS SECONDS MAX HELD persistent|silent
//                                                          connect, send 16 bytes, read them back,
//                                                          close; HELD more connections made first
//                                                          stay open: persistent ones served once
//                                                          (an echo), silent ones never speak (a
//                                                          single-read service waits for their read)
//   bench_loadgen udp      PORT SENDERS SECONDS MAX RATE  64-byte datagrams; RATE per second in
//                                                          total, 0 for flat out
//   bench_loadgen bulk     PORT CONNECTIONS SECONDS BYTES each connection sends BYTES and reads
//                                                          them back at the same time; SECONDS
//                                                          bounds the whole trial
//
// Prints one line: ops= seconds= p50_us= p99_us= max_us= errors= (for udp, ops are datagrams sent and
// there are no round trips; for bulk, ops are the bytes that came back right, the percentiles
// are of the connections' completion times, errors are connections that failed: a wrong,
// missing or extra byte, an early close, or not done within the bound, and the run exits 1).
#include "bench_util.h"
#include "raw_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// A short connection's request: far less than a read, so one read takes it whole.
constexpr size_t kShortRequest = 16;

// One short connection: its request, the same bytes back, and the client's close.
bool short_connection(int port, const char *message) {
    char reply[kShortRequest];
    const int fd = connect_stream(port);
    const bool ok = fd >= 0 && bench::send_all(fd, message, kShortRequest) &&
                    receive_exact(fd, reply, kShortRequest) &&
                    std::memcmp(message, reply, kShortRequest) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

void short_worker(Worker *w, int port, Clock::time_point deadline, uint64_t limit) {
    char message[bench::kMessageSize];
    bench::fill_message(message);
    while (w->ops < limit && w->errors < kMaxErrorsPerWorker && Clock::now() < deadline) {
        const Clock::time_point start = Clock::now();
        if (short_connection(port, message)) {
            w->samples.push_back(bench::nanoseconds_since(start));
            ++w->ops;
        } else {
            ++w->errors;
        }
    }
}

// Connections held open for the whole run. Persistent ones are each served once (an echo) as
// they are made; silent ones say nothing, and one short connection made after them, answered,
// shows that the service took them all (it accepts in the order the connections came).
bool hold_connections(int port, long count, bool silent, std::vector<int> *held) {
    char message[bench::kMessageSize];
    char reply[bench::kMessageSize];
    bench::fill_message(message);
    for (long i = 0; i < count; ++i) {
        held->push_back(connect_stream(port));
        if (held->back() < 0 || (!silent && !ping(held->back(), message, reply))) {
            std::fprintf(stderr, "loadgen: held connection %ld to port %d failed\n", i, port);
            return false;
        }
    }
    if (silent && count > 0 && !short_connection(port, message)) {
        std::fprintf(stderr, "loadgen: no answer beside %ld silent connections\n", count);
        return false;
    }
    return true;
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

// The bulk load. Every connection sends the same pattern, each from its own starting point in
// it, so a block that comes back on the wrong connection, twice, out of order or not at all
// shows as a mismatch. Each 8-byte word of the pattern is a hash of its index: no stretch of
// it repeats another, so a shifted or reordered echo cannot compare equal by chance.
class Pattern {
public:
    explicit Pattern(size_t length) : bytes_(length) {
        for (size_t i = 0; i < length; ++i) {
            uint64_t x = (i / 8 + 1) * 0x9e3779b97f4a7c15ull;  // splitmix64 of the word index
            x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
            x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
            bytes_[i] = static_cast<char>((x ^ (x >> 31)) >> (8 * (i % 8)));
        }
    }

    size_t size() const { return bytes_.size(); }

    // The contiguous stretch at `position` of the stream that starts at `start` (it wraps).
    const char *at(size_t start, uint64_t position, size_t *contiguous) const {
        const size_t index = static_cast<size_t>((start + position) % bytes_.size());
        *contiguous = bytes_.size() - index;
        return bytes_.data() + index;
    }

    bool matches(size_t start, uint64_t position, const char *got, size_t length) const {
        while (length > 0) {
            size_t contiguous = 0;
            const char *expected = at(start, position, &contiguous);
            const size_t n = std::min(length, contiguous);
            if (std::memcmp(expected, got, n) != 0) return false;
            got += n;
            position += n;
            length -= n;
        }
        return true;
    }

private:
    std::vector<char> bytes_;
};

// One send or one receive at a time, at most this much: the load is sent in chunks, and read
// back while it is being sent, or client and server would both block on full buffers.
constexpr size_t kBulkChunk = 64 * 1024;

struct BulkConnection {
    int fd = -1;
    size_t start = 0;  // where in the pattern this connection's stream begins
    uint64_t sent = 0;
    uint64_t received = 0;  // every one of these came back as sent
    const char *failure = nullptr;  // why it stopped early, if it did
    double done_us = -1;  // completion time from the start of the trial, once all came back
};

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count() + 1, 1));
}

void bulk_send(BulkConnection *c, const Pattern &pattern, uint64_t total) {
    size_t contiguous = 0;
    const char *bytes = pattern.at(c->start, c->sent, &contiguous);
    const size_t length = static_cast<size_t>(
        std::min<uint64_t>({kBulkChunk, contiguous, total - c->sent}));
    const ssize_t n = ::send(c->fd, bytes, length, MSG_NOSIGNAL);
    if (n > 0) c->sent += static_cast<uint64_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        c->failure = "send failed";
}

void bulk_receive(BulkConnection *c, const Pattern &pattern, uint64_t total, char *buffer) {
    // Room for one byte more than is still due, so an echo that sends too much is seen.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(kBulkChunk, total - c->received + 1));
    const ssize_t n = ::recv(c->fd, buffer, room, 0);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c->failure = "receive failed";
        return;
    }
    if (n == 0) {
        c->failure = "closed by the server before the echo was whole";
        return;
    }
    const size_t got = static_cast<size_t>(n);
    const size_t due = static_cast<size_t>(std::min<uint64_t>(got, total - c->received));
    if (!pattern.matches(c->start, c->received, buffer, due)) {
        c->failure = "bytes came back wrong or out of order";
        return;
    }
    c->received += due;
    if (got > due) c->failure = "more bytes came back than were sent";
}

void bulk_worker(BulkConnection *c, const Pattern *pattern, uint64_t total,
                 Clock::time_point start, Clock::time_point deadline) {
    std::vector<char> buffer(kBulkChunk);
    ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) | O_NONBLOCK);
    while (c->received < total && c->failure == nullptr) {
        if (Clock::now() >= deadline) {
            c->failure = "not done within the bound";
            return;
        }
        const int wait_ms = milliseconds_until(deadline);
        pollfd watched{c->fd, static_cast<short>(POLLIN | (c->sent < total ? POLLOUT : 0)), 0};
        const int ready = ::poll(&watched, 1, wait_ms);
        if (ready < 0 && errno != EINTR) c->failure = "poll failed";
        if (ready <= 0) continue;
        if ((watched.revents & POLLOUT) && c->sent < total) bulk_send(c, *pattern, total);
        // An error or a hang-up shows in the receive, which says which it was.
        if (c->failure == nullptr && (watched.revents & (POLLIN | POLLERR | POLLHUP)))
            bulk_receive(c, *pattern, total, buffer.data());
    }
    if (c->failure == nullptr)
        c->done_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) return 0.0;
    size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::min(std::max<size_t>(rank, 1), sorted.size());
    return sorted[rank - 1];
}

int run_bulk(int port, int connections, double seconds, uint64_t bytes_each) {
    // Each connection starts at another place in the pattern, so no two streams are alike; the
    // pattern is as long as one stream.
    const Pattern pattern(static_cast<size_t>(bytes_each));
    std::vector<BulkConnection> all(static_cast<size_t>(connections));
    char message[bench::kMessageSize];
    char reply[bench::kMessageSize];
    bench::fill_message(message);
    for (BulkConnection &c : all) {
        const size_t index = static_cast<size_t>(&c - all.data());
        c.start = (index * 40961) % pattern.size();
        // One untimed round trip each, so every connection is taken and served before the clock
        // starts.
        c.fd = connect_stream(port);
        if (c.fd < 0 || !ping(c.fd, message, reply)) {
            std::fprintf(stderr, "loadgen: connection %zu to port %d failed\n", index, port);
            return 1;
        }
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> running;
    for (BulkConnection &c : all)
        running.emplace_back(bulk_worker, &c, &pattern, bytes_each, start, deadline);
    for (std::thread &t : running) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    uint64_t echoed = 0;
    uint64_t failed = 0;
    const BulkConnection *first_failed = nullptr;
    std::vector<double> done_us;
    for (BulkConnection &c : all) {
        echoed += c.received;
        if (c.failure != nullptr) {
            ++failed;
            if (first_failed == nullptr) first_failed = &c;
        } else {
            done_us.push_back(c.done_us);
        }
        ::close(c.fd);
    }
    if (first_failed != nullptr)  // one line: the driver keeps it with the trial's failure
        std::fprintf(stderr, "loadgen: %llu of %d connections failed; connection %zu: %s "
                     "(%llu of %llu bytes back)\n",
                     static_cast<unsigned long long>(failed), connections,
                     static_cast<size_t>(first_failed - all.data()), first_failed->failure,
                     static_cast<unsigned long long>(first_failed->received),
                     static_cast<unsigned long long>(bytes_each));
    std::sort(done_us.begin(), done_us.end());
    bench::print_figures(echoed, elapsed, percentile(done_us, 0.50), percentile(done_us, 0.99),
                         percentile(done_us, 1.0), failed);
    return failed == 0 ? 0 : 1;
}

int usage(const char *program) {
    std::fprintf(stderr,
                 "usage: %s pingpong PORT THREADS SECONDS MAX [IDLE]\n"
                 "       %s single-read PORT THREADS SECONDS MAX\n"
                 "       %s short PORT THREADS SECONDS MAX HELD persistent|silent\n"
                 "       %s udp PORT SENDERS SECONDS MAX RATE\n"
                 "       %s bulk PORT CONNECTIONS SECONDS BYTES\n",
                 program, program, program, program, program);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) return usage(argv[0]);
    const std::string mode = argv[1];
    const int port = static_cast<int>(bench::parse_long(argv[2], 1, 65535, "port"));
    const int threads = static_cast<int>(bench::parse_long(argv[3], 1, 4096, "thread count"));
    const double seconds = bench::parse_seconds(argv[4]);
    const uint64_t max_ops =
        static_cast<uint64_t>(bench::parse_long(argv[5], 1, 100000000, "count"));
    const bool udp = mode == "udp";
    const bool with_idle = mode == "pingpong" && argc == 7;
    const bool short_ones = mode == "short";
    if ((udp && argc != 7) || (short_ones && argc != 8) ||
        (!udp && !short_ones && !with_idle && argc != 6) ||
        (mode != "pingpong" && mode != "single-read" && mode != "bulk" && !udp && !short_ones))
        return usage(argv[0]);
    if (mode == "bulk") return run_bulk(port, threads, seconds, max_ops);
    const long rate = udp ? bench::parse_long(argv[6], 0, 10000000, "rate") : 0;

    std::vector<Worker> workers(static_cast<size_t>(threads));
    const uint64_t per_worker = (max_ops + threads - 1) / threads;
    // Connections that say nothing during the run, held for the whole of it.
    std::vector<int> idle;
    const long idle_count =
        with_idle || short_ones ? bench::parse_long(argv[6], 0, 60000, "held count") : 0;
    const std::string held_kind = short_ones ? argv[7] : "persistent";
    if (held_kind != "persistent" && held_kind != "silent") return usage(argv[0]);
    if (!hold_connections(port, idle_count, held_kind == "silent", &idle)) return 1;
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
        if (short_ones) running.emplace_back(short_worker, &w, port, deadline, per_worker);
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
    for (const int fd : idle) ::close(fd);
    bench::print_result(ops, elapsed, samples, errors);
    return 0;
}
