// How long releasing an idle object takes: CloseConnection on a stream connection whose
// receiver thread sits in its wait, and FinishService on an idle service of every mode.
// A figure near a library wait (1 s for a receiver, 3 s for a service's poll) means a stop
// was not woken and only ended when that wait timed out.
//
// Usage: velmor_release_latency [runs per scenario, default 50]
// Loopback only; every loop is bounded. A measurement, not a test: it exits 0 once it ran.
#include "velmor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a new receiver thread or service threads to have entered their waits, so
// the timed call has to wake a thread that is really blocked.
constexpr std::chrono::milliseconds kIdle(50);
constexpr double kGoalMs = 10.0;
constexpr int kMaxRuns = 10000;

// Idle objects: nothing is ever sent, so these only exist because a callback is required
// (a service refuses a null data callback; the receive callback is what starts a receiver).
int32_t ignore_item(Connection *) { return 0; }  // 0: a non-zero sum would end delivery
void ignore_block(Connection *) {}

// Begins a service on the first port from a pseudo-random base that it can bind. Every failed
// BeginService ends one start of the socket layer, as a finished service will, so each try
// makes its own IP_OPEN. Returns the port, or -1.
int32_t begin_on_free_port(int32_t mode, Service **service) {
    const int32_t base =
        20000 + static_cast<int32_t>(Clock::now().time_since_epoch().count() % 20000);
    for (int32_t port = base; port < base + 200; ++port) {
        if (IP_OPEN() != 0) return -1;
        if (BeginService(mode, port, &ignore_item, nullptr, nullptr, service) == 0) return port;
    }
    return -1;
}

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Row {
    std::string name;
    std::vector<double> ms;
};

// One scenario: an idle client stream connection with a receive callback, closed. All runs
// share one echo-less stream service; each closed client just ends its session there.
bool measure_close_connection(int runs, Row &row) {
    Service *service = nullptr;
    const int32_t port = begin_on_free_port(SERVICE_STREAM, &service);
    if (port < 0) return false;
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
        Connection *connection = nullptr;
        if (OpenConnection("127.0.0.1", port, CONNECTION_STREAM, &ignore_block, nullptr,
                           &connection) != 0) {
            ok = false;
            break;
        }
        std::this_thread::sleep_for(kIdle);
        const Clock::time_point start = Clock::now();
        CloseConnection(connection);
        row.ms.push_back(elapsed_ms(start));
    }
    FinishService(service);
    return ok;
}

// One scenario: a fresh idle service of one mode per run, finished.
bool measure_finish_service(int32_t mode, int runs, Row &row) {
    for (int i = 0; i < runs; ++i) {
        Service *service = nullptr;
        if (begin_on_free_port(mode, &service) < 0) return false;
        std::this_thread::sleep_for(kIdle);
        const Clock::time_point start = Clock::now();
        FinishService(service);
        row.ms.push_back(elapsed_ms(start));
    }
    return true;
}

// Nearest-rank percentile of sorted samples: the smallest sample with at least p of them at
// or below it (so with fewer than 100 samples p99 is the maximum).
double percentile(const std::vector<double> &sorted, double p) {
    size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::min(std::max<size_t>(rank, 1), sorted.size());
    return sorted[rank - 1];
}

double median(const std::vector<double> &sorted) {
    const size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 50;
    if (argc > 1) {
        char *end = nullptr;
        const long value = std::strtol(argv[1], &end, 10);
        if (argc > 2 || *end != '\0' || value < 1 || value > kMaxRuns) {
            std::fprintf(stderr, "usage: %s [runs per scenario, 1 to %d]\n", argv[0], kMaxRuns);
            return 2;
        }
        runs = static_cast<int>(value);
    }
    if (IP_OPEN() != 0) {
        std::fprintf(stderr, "release_latency: IP_OPEN failed\n");
        return 1;
    }

    std::vector<Row> rows;
    bool ok = true;
    rows.push_back({"CloseConnection, stream + receiver", {}});
    ok = ok && measure_close_connection(runs, rows.back());
    const struct {
        int32_t mode;
        const char *name;
    } modes[] = {{SERVICE_DATAGRAM, "FinishService, SERVICE_DATAGRAM"},
                 {SERVICE_STREAM, "FinishService, SERVICE_STREAM"},
                 {SERVICE_STREAM_ONCE, "FinishService, SERVICE_STREAM_ONCE"},
                 {7, "FinishService, unknown mode 7"}};  // a mode that opens no socket
    for (const auto &m : modes) {
        if (!ok) break;
        rows.push_back({m.name, {}});
        ok = measure_finish_service(m.mode, runs, rows.back());
    }
    IP_CLOSE();

    std::printf("release latency, %d run(s) per scenario, each after %d ms idle (ms)\n", runs,
                static_cast<int>(kIdle.count()));
    std::printf("%-36s %6s %9s %9s %9s %9s\n", "scenario", "count", "min", "median", "p99",
                "max");
    int over_goal = 0;
    int total = 0;
    for (Row &row : rows) {
        if (row.ms.empty()) {
            std::printf("%-36s %6d %9s %9s %9s %9s\n", row.name.c_str(), 0, "-", "-", "-", "-");
            continue;
        }
        std::sort(row.ms.begin(), row.ms.end());
        for (double ms : row.ms) over_goal += ms >= kGoalMs;
        total += static_cast<int>(row.ms.size());
        std::printf("%-36s %6zu %9.2f %9.2f %9.2f %9.2f\n", row.name.c_str(), row.ms.size(),
                    row.ms.front(), median(row.ms), percentile(row.ms, 0.99), row.ms.back());
    }
    std::printf("goal: every call < %.0f ms (%d of %d sample(s) at or above it)\n", kGoalMs,
                over_goal, total);
    if (!ok) {
        // A setup step (a free port, a connection) failed: the table is incomplete.
        std::fprintf(stderr, "release_latency: setup failed in \"%s\"; stopped there\n",
                     rows.back().name.c_str());
        return 1;
    }
    return 0;
}
