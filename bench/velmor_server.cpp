// The velmor side of every server scenario, written against include/velmor.h alone:
//   echo:  SERVICE_STREAM, every block sent back with Send on the item it came in;
//   count: SERVICE_DATAGRAM, every datagram counted;
//   once:  SERVICE_STREAM_ONCE, the one block sent back, then the library closes;
//   bulk:  SERVICE_STREAM, every block sent back with Post, which queues what the socket does
//          not take at once and stops reading a session whose queue is long.
// Usage: velmor_bench_server echo|count|once|bulk PORT   (stops when standard input ends)
// velmor_bench_server_inline is the same in the inline form (VELMOR_SERVICE_INLINE).
#include "bench_util.h"
#include "velmor.h"

#include <atomic>
#include <cstdio>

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

int main(int argc, char **argv) {
    int port = 0;
    const bench::Mode mode = bench::parse_server_args(argc, argv, &port);
    // One start for this program, one for the service, which ends it itself when finished
    // (or when BeginService fails).
    if (IP_OPEN() != 0 || IP_OPEN() != 0) {
        std::fprintf(stderr, "velmor server: IP_OPEN failed\n");
        return 1;
    }
    const int32_t service_mode = mode == bench::Mode::Count  ? SERVICE_DATAGRAM
                                 : mode == bench::Mode::Once ? SERVICE_STREAM_ONCE
                                                             : SERVICE_STREAM;
    // The stream modes answer with the same bytes; SERVICE_STREAM_ONCE then closes by itself.
    ConnectionFilter callback = mode == bench::Mode::Count  ? &count
                                : mode == bench::Mode::Bulk ? &echo_queued
                                                            : &echo;
    Service *service = nullptr;
#ifdef VELMOR_BENCH_INLINE
    const int32_t form = VELMOR_SERVICE_INLINE;
#else
    const int32_t form = 0;
#endif
    if (BeginService(service_mode | form, port, callback, nullptr, nullptr, &service) != 0) {
        std::fprintf(stderr, "velmor server: BeginService on port %d failed\n", port);
        IP_CLOSE();
        return 1;
    }
    bench::announce_ready();
    bench::wait_for_stdin_end();
    bench::report_count(handled.load(std::memory_order_relaxed));
    if (refused.load() != 0)
        std::fprintf(stderr, "velmor server: %llu Posts failed\n",
                     static_cast<unsigned long long>(refused.load()));
    FinishService(service);
    IP_CLOSE();
    return 0;
}
