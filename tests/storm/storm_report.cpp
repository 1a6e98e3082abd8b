// The storm's run-wide state, its checks and figures, and the watchdog that ends a storm in
// which a call never returns.
#include "storm.h"

namespace velmor::storm {

// ---- run-wide state --------------------------------------------------------------------------

uint64_t run_seed = 0;
bool avoid_close_from_closed = false;
std::atomic<uint64_t> checks_passed{0};
std::atomic<uint64_t> api_calls{0};
std::atomic<uint64_t> callbacks_run{0};
std::atomic<int> failure_count{0};
std::atomic<uint64_t> streams_complete{0};
std::atomic<uint64_t> datagrams_whole{0};
std::atomic<uint64_t> session_ends{0};
std::atomic<uint64_t> sessions_drained{0};
std::atomic<uint64_t> finished_from_inside{0};
std::atomic<uint64_t> closed_from_inside{0};
std::atomic<int> boxes_shown{0};
std::atomic<int64_t> longest_finish_ms{0};
std::atomic<int64_t> longest_settle_ms{0};
platform::Lock failures_lock;
std::vector<std::string> failures;
// The index is the thread number that the watchdog prints. A null `what` means that the thread is
// in no call, and the watchdog passes over it.
Activity activities[kMostActivities];

void note_longest(std::atomic<int64_t> *longest, int64_t ms) {
    int64_t seen = longest->load();
    while (ms > seen && !longest->compare_exchange_weak(seen, ms)) {
    }
}

// Records a failure and returns, so the run goes on after it. A message longer than 511 characters
// is cut to fit the buffer.
void fail(const char *format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // fetch_add gives the count before this failure, so adding 1 yields its own number, different
    // for each thread. The 20th failure gets 20 and is printed; the 21st gets 21 and is not.
    const int count = failure_count.fetch_add(1) + 1;
    {
        // The text is formatted before the lock is taken and printed after it is released, so
        // failing threads wait for each other only during the push.
        platform::LockGuard guard(failures_lock);
        if (failures.size() < 50) failures.push_back(text);
    }
    if (count <= 20) {
        std::printf("storm: seed %llu: FAILED: %s\n", static_cast<unsigned long long>(run_seed), text);
        std::fflush(stdout);
    }
}

// Relaxed order is enough because only the total matters; no other data is published through this
// counter.
void count_call() { api_calls.fetch_add(1, std::memory_order_relaxed); }

void record_box(const char *, const char *) { boxes_shown.fetch_add(1); }

// On the way out after a hang: what the storm knows of the service a stuck call aimed at.
void describe_service_at(int port) {
    platform::LockGuard guard(registry_lock);
    for (StormService *service : registry) {
        if (service->port != port) continue;
        platform::LockGuard records(service->lock);
        int accepted = 0, refused = 0, closed = 0, closed_by_call = 0;
        for (const auto &entry : service->sessions) {
            accepted += entry.second.accepted;
            refused += entry.second.refused;
            closed += entry.second.closed_callbacks;
            closed_by_call += entry.second.closed_by_close_session;
        }
        ServiceObject &inside = *static_cast<ServiceObject *>(service->service.load());
        // Read without the service's lock, which a stuck thread may hold: a rough picture.
        std::printf("storm:   service %llu of thread %d: %s%s, %s, accept callback %d, closed callback "
                    "%d; %llu items delivered; sessions seen %zu (admitted %d, refused %d, closed "
                    "callbacks %d, closed by CloseSession %d); inside: %d sessions, %d waiting for "
                    "a name, running %d\n",
                    static_cast<unsigned long long>(service->serial), service->owner,
                    mode_name(service->mode), service->inline_form ? " inline" : "",
                    name_of(service->behaviour), service->with_accept,
                    service->with_closed, static_cast<unsigned long long>(service->items),
                    service->sessions.size(), accepted, refused, closed, closed_by_call,
                    inside.sessions_listed(), inside.admissions_waiting(), inside.IsRunning());
    }
}

// Looks at all activities about five times a second and ends the process with status 3 if one call
// outlasts the limit or the whole run passes its deadline. It returns only once `done` is set.
void watchdog(std::atomic<bool> *done, int64_t hard_deadline_us) {
    seam::Exempt exempt;
    // 30 seconds in microseconds, stretched by kSlow: with kSlow at 1 this is 30,000,000.
    const int64_t stuck_us = int64_t{30000} * kSlow * 1000;
    while (!done->load()) {
        platform::sleep_ms(200);
        const int64_t now = platform::monotonic_us();
        for (int i = 0; i < kMostActivities; ++i) {
            const char *what = activities[i].what.load();
            if (what && now - activities[i].since_us.load() > stuck_us) {
                const int mode = activities[i].mode.load();
                char aim[128] = "";
                // A mode of 0 or more is a service's mode, -1 is the raw server, and anything
                // lower leaves the aim empty.
                if (mode >= -1) {
                    // For an echo stream service on port 5000 this gives " (to stream service,
                    // echo, port 5000)"; for the raw server, " (to the raw server, port 5000)".
                    std::snprintf(aim, sizeof aim, " (to %s%s%s, port %d)",
                                  mode == -1 ? "the raw server" : mode_name(mode),
                                  mode == -1 ? "" : " service, ",
                                  mode == -1 ? "" : name_of(static_cast<Behaviour>(activities[i].behaviour.load())),
                                  activities[i].port.load());
                }
                std::printf("storm: seed %llu: FAILED: thread %d stuck in %s%s for %lld s, in "
                            "phase %d of round %d\n",
                            static_cast<unsigned long long>(run_seed), i, what, aim,
                            static_cast<long long>((now - activities[i].since_us.load()) / 1000000),
                            phase.load(), round_number.load());
                // Only services are in the registry, so there is nothing to look up for the raw
                // server.
                if (mode >= 0) describe_service_at(activities[i].port.load());
                for (int j = 0; j < kMostActivities; ++j) {
                    const char *other = activities[j].what.load();
                    if (!other || j == i) continue;
                    const int other_mode = activities[j].mode.load();
                    std::printf("storm:   thread %d is in %s%s%s, port %d, for %lld ms\n", j, other,
                                other_mode >= 0 ? " of a " : "",
                                other_mode >= 0 ? mode_name(other_mode) : "",
                                activities[j].port.load(),
                                static_cast<long long>((now - activities[j].since_us.load()) / 1000));
                }
                const Socket stuck = static_cast<Socket>(activities[i].socket.load());
                std::printf("storm:   the stuck socket: local port %u, peer port %u; raw server "
                            "port %u; live service ports:", test::local_port(stuck),
                            test::peer_port(stuck), raw_server_port.load());
                {
                    // describe_service_at has released this lock again by now, so it is not taken
                    // twice by the same thread.
                    platform::LockGuard guard(registry_lock);
                    for (StormService *service : registry) std::printf(" %u", service->port);
                }
                std::printf("\n");
                // For a debugger to attach to the stuck threads.
                if (std::getenv("VELMOR_STORM_HOLD")) {
                    std::printf("storm:   held for a debugger (VELMOR_STORM_HOLD)\n");
                    std::fflush(stdout);
                    // Never leaves the loop, so the process and its stuck threads stay as they are
                    // until someone ends them from outside.
                    for (;;) platform::sleep_ms(1000);
                }
                std::fflush(stdout);
                // _Exit runs no destructors or exit handlers, which might wait for the stuck
                // thread. It may also drop buffered output, hence the flush just before.
                std::_Exit(3);
            }
        }
        // Tested after the scan, so when a stuck call is found too, the report names that call.
        // This catches a run whose calls all return but which does not finish.
        if (now > hard_deadline_us) {
            std::printf("storm: seed %llu: FAILED: the run did not end in time (phase %d)\n",
                        static_cast<unsigned long long>(run_seed), phase.load());
            std::fflush(stdout);
            std::_Exit(3);
        }
    }
}

}  // namespace velmor::storm
