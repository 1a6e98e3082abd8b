// Small helpers shared by the side-by-side benchmark programs: argument parsing, the server
// protocol the driver speaks (ready line, stop on standard input's end, final count), and the
// round-trip statistics the clients print. No networking here: each program keeps its own,
// written for its library.
#ifndef VELMOR_BENCH_UTIL_H
#define VELMOR_BENCH_UTIL_H

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Every message of every scenario is this long; a reply is the same bytes back.
constexpr int kMessageSize = 64;
// A reply that has not come after this long counts as lost, so no client waits for ever.
constexpr int kReplyTimeoutSeconds = 2;

inline long parse_long(const char *text, long low, long high, const char *what) {
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < low || value > high) {
        std::fprintf(stderr, "bad %s \"%s\" (expected %ld to %ld)\n", what, text, low, high);
        std::exit(2);
    }
    return value;
}

inline double parse_seconds(const char *text) {
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !(value > 0.0 && value <= 60.0)) {
        std::fprintf(stderr, "bad duration \"%s\" (expected 0 < seconds <= 60)\n", text);
        std::exit(2);
    }
    return value;
}

// Servers take "MODE PORT": echo (persistent stream sessions, every block sent back), count
// (datagrams counted), once (one read per connection, the same bytes back, then closed) or
// bulk (persistent sessions whose echo must survive a client that sends far more than the
// socket buffers hold: what the socket does not take at once is queued, never dropped).
enum class Mode { Echo, Count, Once, Bulk };

inline Mode parse_server_args(int argc, char **argv, int *port) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s echo|count|once|bulk PORT\n", argv[0]);
        std::exit(2);
    }
    *port = static_cast<int>(parse_long(argv[2], 1, 65535, "port"));
    const std::string mode = argv[1];
    if (mode == "echo") return Mode::Echo;
    if (mode == "count") return Mode::Count;
    if (mode == "once") return Mode::Once;
    if (mode == "bulk") return Mode::Bulk;
    std::fprintf(stderr, "unknown mode \"%s\"\n", argv[1]);
    std::exit(2);
}

// A scenario's settings for the servers, from the environment the driver gives them (0 when
// not set): BENCH_BUFFER, the send and receive buffers of every accepted socket, for every
// server alike; BENCH_SESSION_LIMIT and BENCH_SHARED_SERVICES, velmor's session limit and its
// count of services sharing the port.
inline long setting(const char *name) {
    const char *text = std::getenv(name);
    return text ? std::strtol(text, nullptr, 10) : 0;
}
inline int buffer_bytes() { return static_cast<int>(setting("BENCH_BUFFER")); }
// With BENCH_BUFFER set, a listener's buffers, which the sockets it accepts take over (Linux
// copies them at the handshake): every server gets the same buffers that way.
inline void size_listener_buffers(int listen_fd) {
    const int bytes = buffer_bytes();
    if (bytes <= 0) return;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}


// Tells the driver the server listens; it starts the load only after this line.
inline void announce_ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

// The driver stops a server by closing its standard input. It reads the server's CPU time
// before that, so no server's shutdown path is part of any figure.
inline void wait_for_stdin_end() {
    char scratch[256];
    while (::read(0, scratch, sizeof scratch) > 0) {
    }
}

inline void report_count(uint64_t count) {
    std::printf("count %llu\n", static_cast<unsigned long long>(count));
    std::fflush(stdout);
}

// For servers whose main thread runs an event loop that has no natural reason to return:
// a side thread waits for the end of standard input, reports and ends the process.
inline void exit_when_stdin_ends(const std::atomic<uint64_t> *count) {
    std::thread([count] {
        wait_for_stdin_end();
        report_count(count->load(std::memory_order_relaxed));
        std::_Exit(0);
    }).detach();
}

// Round-trip samples in nanoseconds, one vector per client thread, merged at the end.
using Samples = std::vector<uint32_t>;

inline uint32_t nanoseconds_since(Clock::time_point start) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX));
}

// Nearest-rank percentile of sorted samples, in microseconds.
inline double percentile_us(const Samples &sorted, double p) {
    if (sorted.empty()) return 0.0;
    size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::min(std::max<size_t>(rank, 1), sorted.size());
    return sorted[rank - 1] / 1000.0;
}

// The one line every client prints; the driver parses its key=value fields.
inline void print_figures(uint64_t ops, double seconds, double p50_us, double p99_us,
                          double max_us, uint64_t errors) {
    std::printf("ops=%llu seconds=%.4f p50_us=%.2f p99_us=%.2f max_us=%.2f errors=%llu\n",
                static_cast<unsigned long long>(ops), seconds, p50_us, p99_us, max_us,
                static_cast<unsigned long long>(errors));
    std::fflush(stdout);
}

inline void print_result(uint64_t ops, double seconds, std::vector<Samples> &per_thread,
                         uint64_t errors) {
    Samples all;
    for (Samples &s : per_thread) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    print_figures(ops, seconds, percentile_us(all, 0.50), percentile_us(all, 0.99),
                  percentile_us(all, 1.0), errors);
}

// A message with a recognisable pattern, so a reply of other bytes is counted as an error.
inline void fill_message(char *message) {
    for (int i = 0; i < kMessageSize; ++i) message[i] = static_cast<char>('a' + i % 26);
}

}  // namespace bench

#endif
