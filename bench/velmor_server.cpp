// The velmor side of every server scenario, written against include/velmor.h alone:
//   echo:  SERVICE_STREAM, every block sent back with Send on the item it came in;
//   count: SERVICE_DATAGRAM, every datagram counted;
//   once:  SERVICE_STREAM_ONCE, the one block sent back, then the library closes;
//   bulk:  SERVICE_STREAM, every block sent back with Post, which queues what the socket does
//          not take at once and stops reading a session whose queue is long.
// Usage: velmor_bench_server echo|count|once|bulk PORT   (stops when standard input ends)
// velmor_bench_server_inline is the same in the inline form (VELMOR_SERVICE_INLINE).
// BENCH_SESSION_LIMIT, BENCH_BUFFER and BENCH_SHARED_SERVICES in the environment set the
// session limit, the session buffer and a count of services sharing the port.
#include "bench_util.h"
#include "velmor.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

// Data callbacks run on the service's dispatcher thread; main reads the count at the end.
std::atomic<uint64_t> handled{0};

int32_t echo(Connection *item) {
    item->Send(item->GetData(), item->GetDataLength());
    handled.fetch_add(1, std::memory_order_relaxed);
    return 0;  // 0 keeps delivery going: the results are summed process-wide
}

// Post takes every byte or fails (past the queue's cap, which an echo whose client reads never
// reaches): a failure is counted, so a bulk echo that lost bytes is not mistaken for a fast one.
std::atomic<uint64_t> refused{0};

int32_t echo_queued(Connection *item) {
    if (item->Post(item->GetData(), item->GetDataLength()) != item->GetDataLength())
        refused.fetch_add(1, std::memory_order_relaxed);
    handled.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int32_t count(Connection *) {
    handled.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

}  // namespace

// The scenario's settings (see bench::setting) on one service: false if one is refused.
bool apply_settings(Service *service) {
    const long limit = bench::setting("BENCH_SESSION_LIMIT");
    const int buffer = bench::buffer_bytes();
    return (limit <= 0 || service->SetOption(VELMOR_OPTION_SESSION_LIMIT, int32_t(limit)) == 0) &&
           (buffer <= 0 || service->SetOption(VELMOR_OPTION_SESSION_BUFFER, buffer) == 0);
}

int main(int argc, char **argv) {
    int port = 0;
    const bench::Mode mode = bench::parse_server_args(argc, argv, &port);
    const int32_t service_mode = mode == bench::Mode::Count  ? SERVICE_DATAGRAM
                                 : mode == bench::Mode::Once ? SERVICE_STREAM_ONCE
                                                             : SERVICE_STREAM;
    // The stream modes answer with the same bytes; SERVICE_STREAM_ONCE then closes by itself.
    ConnectionFilter callback = mode == bench::Mode::Count  ? &count
                                : mode == bench::Mode::Bulk ? &echo_queued
                                                            : &echo;
    // Several services on the one port, each with its two threads: the system spreads the
    // connections among them.
    const long shared = bench::setting("BENCH_SHARED_SERVICES");
    const int count_of_services = shared > 1 ? static_cast<int>(std::min(shared, 64L)) : 1;
#ifdef VELMOR_BENCH_INLINE
    const int32_t form = VELMOR_SERVICE_INLINE;
#else
    const int32_t form = 0;
#endif
    const int32_t begun_mode =
        service_mode | form | (shared > 1 ? VELMOR_SERVICE_SHARED_PORT : 0);
    // One start for this program; every service ends the one made for it when finished (or
    // when BeginService fails).
    if (IP_OPEN() != 0) {
        std::fprintf(stderr, "velmor server: IP_OPEN failed\n");
        return 1;
    }
    std::vector<Service *> services;
    for (int i = 0; i < count_of_services; ++i) {
        Service *service = nullptr;
        if (IP_OPEN() != 0 ||
            BeginService(begun_mode, port, callback, nullptr, nullptr, &service) != 0 ||
            !apply_settings(service)) {
            std::fprintf(stderr, "velmor server: BeginService on port %d (or an option) failed\n",
                         port);
            if (service) FinishService(service);
            for (Service *begun : services) FinishService(begun);
            IP_CLOSE();
            return 1;
        }
        services.push_back(service);
    }
    bench::announce_ready();
    bench::wait_for_stdin_end();
    bench::report_count(handled.load(std::memory_order_relaxed));
    if (refused.load() != 0)
        std::fprintf(stderr, "velmor server: %llu Posts failed\n",
                     static_cast<unsigned long long>(refused.load()));
    for (Service *service : services) FinishService(service);
    IP_CLOSE();
    return 0;
}
