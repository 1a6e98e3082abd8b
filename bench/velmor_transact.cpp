// The velmor side of the client scenario: 64-byte round trips with Connection::Transact over
// persistent stream connections, one thread per connection, against any echo server. Written
// against include/velmor.h alone; its output line matches the raw client's (bench_loadgen
// pingpong), so the driver compares the two directly.
// Usage: velmor_bench_transact PORT CONNECTIONS SECONDS MAX_ROUND_TRIPS
#include "bench_util.h"
#include "velmor.h"

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Worker {
    Connection *connection = nullptr;
    uint64_t round_trips = 0;
    uint64_t errors = 0;
    bench::Samples samples;
};

// One Transact, then more Receives while the reply is short: a stream may split it, and a
// user reading a fixed-size reply would do the same.
bool round_trip(Connection *connection, const char *message, char *reply) {
    timeval timeout = {bench::kReplyTimeoutSeconds, 0};
    int32_t size = bench::kMessageSize;
    if (connection->Transact(message, bench::kMessageSize, reply, &size, &timeout) != 0)
        return false;
    int32_t got = size;
    while (got < bench::kMessageSize) {
        size = bench::kMessageSize - got;
        timeout = {bench::kReplyTimeoutSeconds, 0};
        if (connection->Receive(reply + got, &size, &timeout) != 0) return false;
        got += size;
    }
    return std::memcmp(message, reply, bench::kMessageSize) == 0;
}

void run(Worker *worker, bench::Clock::time_point deadline, uint64_t limit) {
    char message[bench::kMessageSize];
    char reply[bench::kMessageSize];
    bench::fill_message(message);
    worker->samples.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 4000000)));
    while (worker->round_trips < limit && bench::Clock::now() < deadline) {
        const bench::Clock::time_point start = bench::Clock::now();
        if (!round_trip(worker->connection, message, reply)) {
            ++worker->errors;  // a lost or wrong reply ends this connection's run
            return;
        }
        worker->samples.push_back(bench::nanoseconds_since(start));
        ++worker->round_trips;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT CONNECTIONS SECONDS MAX_ROUND_TRIPS\n", argv[0]);
        return 2;
    }
    const int port = static_cast<int>(bench::parse_long(argv[1], 1, 65535, "port"));
    const int connections = static_cast<int>(bench::parse_long(argv[2], 1, 64, "connections"));
    const double seconds = bench::parse_seconds(argv[3]);
    const uint64_t max_ops = static_cast<uint64_t>(bench::parse_long(argv[4], 1, 100000000, "count"));

    if (IP_OPEN() != 0) return 1;
    std::vector<Worker> workers(static_cast<size_t>(connections));
    for (Worker &w : workers) {
        if (OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr,
                           &w.connection) != 0) {
            std::fprintf(stderr, "velmor transact: OpenConnection to port %d failed\n", port);
            return 1;
        }
    }
    const uint64_t per_worker = (max_ops + connections - 1) / connections;
    const auto start = bench::Clock::now();
    const auto deadline = start + std::chrono::duration_cast<bench::Clock::duration>(
                                      std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (Worker &w : workers) threads.emplace_back(run, &w, deadline, per_worker);
    for (std::thread &t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(bench::Clock::now() - start).count();

    uint64_t ops = 0;
    uint64_t errors = 0;
    std::vector<bench::Samples> samples;
    for (Worker &w : workers) {
        ops += w.round_trips;
        errors += w.errors;
        samples.push_back(std::move(w.samples));
        CloseConnection(w.connection);
    }
    bench::print_result(ops, elapsed, samples, errors);
    IP_CLOSE();
    return 0;
}
