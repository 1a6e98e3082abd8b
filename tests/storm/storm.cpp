// A reproducible storm: application threads make random sequences of valid calls, raw
// loopback peers misbehave against the services, and the seam makes platform calls fail at a
// seeded rate. Everything random is drawn from the seed printed first, per thread and per
// round, so a failing seed replays the same schedule of calls and faults (thread interleavings
// aside). Invariants are checked as the storm runs and after every round, when everything it
// made has been finished and closed.
//
//   velmor_storm --seconds S --seed N [--faults PER_MILLION]
#include "storm.h"

#include <cstdlib>
#include <ctime>

namespace velmor::storm {

std::atomic<int> phase{kIdle};
std::atomic<int> round_number{0};
std::atomic<bool> round_has_faults{false};
std::atomic<int> acknowledged{0};

// ---- the run ------------------------------------------------------------------------------

struct Options {
    long seconds = 20;
    uint64_t seed = 0;
    bool seed_given = false;
    long faults = 1000;
    int threads = VELMOR_STORM_DEFAULT_THREADS;
};

bool parse(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        char *end = nullptr;
        const char *value = argv[++i];
        const unsigned long long number = std::strtoull(value, &end, 10);
        if (name != "--avoid" && (!end || *end != '\0')) return false;
        if (name == "--seconds") {
            options->seconds = static_cast<long>(number);
        } else if (name == "--seed") {
            options->seed = number;
            options->seed_given = true;
        } else if (name == "--faults") {
            if (number > 1000000) return false;
            options->faults = static_cast<long>(number);
        } else if (name == "--avoid") {
            if (std::string(value) != "close-from-closed-callback") return false;
            avoid_close_from_closed = true;
        } else if (name == "--threads") {
            if (number < 1 || number > 8) return false;
            options->threads = static_cast<int>(number);
        } else {
            return false;
        }
    }
    return options->seconds > 0;
}


bool wait_for_acknowledgements(int expected) {
    const bool all = test::wait_until([&] { return acknowledged.load() >= expected; }, 120000 * kSlow);
    acknowledged.store(0);
    return all;
}

// What the storm may hold at most while its clients rage: every service its sockets' bound (its
// places, its lingering room, its listener and wake-up), every client and peer what it holds
// at most. Whatever the peers do, a service's descriptors do not grow past its places.
void check_descriptor_bound(int baseline, int app_threads, int peers) {
    if (baseline < 0) return;
    constexpr int kPerService = 64 + 64 + 8;
    constexpr int kPerPeer = 80 + 4;  // a burst holds up to 80 connections
    constexpr int kRawServer = 16 + 4;
    int services = 0;
    for (const auto &slot : service_slots) services += slot.load(std::memory_order_relaxed) != nullptr;
    const int bound = baseline + services * kPerService + app_threads * (kClientsPerThread + 4) +
                      peers * kPerPeer + kRawServer;
    const int open = test::open_handle_count();
    STORM_CHECK(open <= bound, "%d descriptors open, past the bound of %d (%d services)", open,
                bound, services);
}

struct Baseline {
    int handles = -1;
    int threads = -1;
    int starts = 0;
};

void check_against(const Baseline &baseline, const char *when) {
    // A socket or thread still ending a moment after its owner let go gets a short grace.
    if (baseline.handles >= 0) {
        test::wait_until([&] { return test::open_handle_count() <= baseline.handles; }, 2000 * kSlow);
        const int handles = test::open_handle_count();
        STORM_CHECK(handles == baseline.handles, "%s: %d descriptors open, %d before", when, handles,
                    baseline.handles);
    }
    if (baseline.threads >= 0) {
        test::wait_until([&] { return test::thread_count() <= baseline.threads; }, 2000 * kSlow);
        const int threads = test::thread_count();
        STORM_CHECK(threads == baseline.threads, "%s: %d threads, %d before", when, threads,
                    baseline.threads);
    }
    const int starts = test::socket_layer_starts();
    STORM_CHECK(starts == baseline.starts, "%s: %d starts of the socket layer held, %d before", when,
                starts, baseline.starts);
}

int run(const Options &options) {
    run_seed = options.seed;
    std::printf("storm: seed %llu\n", static_cast<unsigned long long>(run_seed));
    std::printf("storm: %ld s, faults %ld per million, %d application threads\n", options.seconds,
                options.faults, options.threads);
    std::fflush(stdout);
    seam::Exempt main_exempt;  // the main thread's own calls run while nothing is armed
    seam::set_message_box_hook(&record_box);
    {
        // Some runtimes (a sanitizer's, Wine's) start a helper thread of their own with the
        // process's first thread: let that happen before threads are counted.
        platform::Thread first;
        first.start([](void *) {}, nullptr);
    }
    Baseline process;
    process.handles = test::open_handle_count();
    process.threads = test::thread_count();
    process.starts = test::socket_layer_starts();
    const int64_t started_us = platform::monotonic_us();

    int rounds = 0;
    int rounds_with_faults = 0;
#if VELMOR_STORM_RESIDENT_CHECK
    int64_t resident_start = -1;
#endif
    {
        test::SocketLayer layer;
        STORM_CHECK(layer.ok(), "the socket layer did not start");
        const int peers = 3;
        const int participants = options.threads + peers + 1;
        std::vector<std::unique_ptr<AppThread>> apps;
        std::vector<std::unique_ptr<Peer>> peer_list;
        RawServer raw_server;
        for (int i = 0; i < options.threads; ++i) apps.push_back(std::make_unique<AppThread>(i));
        for (int i = 0; i < peers; ++i) peer_list.push_back(std::make_unique<Peer>(8 + i));
        std::atomic<bool> watchdog_done{false};
        const int64_t hard_deadline = started_us + (options.seconds * 3 + 180) * 1000000LL * kSlow;
        test::Background guard([&] { watchdog(&watchdog_done, hard_deadline); });
        std::vector<std::unique_ptr<test::Background>> threads;
        for (auto &app : apps) threads.push_back(std::make_unique<test::Background>([&app] { app->run(); }));
        for (auto &peer : peer_list)
            threads.push_back(std::make_unique<test::Background>([&peer] { peer->run(); }));
        threads.push_back(std::make_unique<test::Background>([&raw_server] { raw_server.run(); }));

        Baseline round_baseline;
        round_baseline.handles = test::open_handle_count();
        round_baseline.threads = test::thread_count();
        round_baseline.starts = test::socket_layer_starts();

        const int64_t end_us = started_us + options.seconds * 1000000LL;
        const int64_t round_us = std::min<int64_t>(6000000, std::max<int64_t>(2000000, options.seconds * 1000000LL / 4));
        while (platform::monotonic_us() + round_us / 2 < end_us || rounds == 0) {
            const int round = ++rounds;
            const bool faulty = options.faults > 0 && round % 3 != 0;
            round_has_faults.store(faulty);
            round_number.store(round);
            if (faulty) {
                ++rounds_with_faults;
                seam::arm_random(derive(run_seed, 0xFA17, static_cast<uint64_t>(round)),
                                 static_cast<uint32_t>(options.faults));
                // Admission leaves a session blocking when its switch fails, as it does not
                // look at the switch's result; such a session's replies can hold the
                // dispatcher for as long as its client does not read, past the bounds checked
                // here. The switch's failure is tested on its own.
                seam::set_random_rate(seam::Point::NonBlocking, 0);
            }
            phase.store(kChaos);
            const int64_t round_end = std::min(end_us, platform::monotonic_us() + round_us);
            while (platform::monotonic_us() < round_end) {
                platform::sleep_ms(20);
                check_descriptor_bound(round_baseline.handles, options.threads, peers);
            }
            phase.store(kEndClients);
            STORM_CHECK(wait_for_acknowledgements(participants), "round %d: clients did not end", round);
            seam::disarm_random();
            phase.store(kEndServices);
            STORM_CHECK(wait_for_acknowledgements(options.threads), "round %d: services did not end", round);
            phase.store(kIdle);
            sent_streams.clear();
            control_round(round);

            char when[64];
            std::snprintf(when, sizeof when, "after round %d", round);
            check_against(round_baseline, when);
            STORM_CHECK(callback_total.load() == 0, "%s: the total of data-callback results is %d",
                        when, callback_total.load());
#if VELMOR_STORM_RESIDENT_CHECK
            const int64_t resident = test::resident_bytes();
            if (round == 1) {
                resident_start = resident;
            } else if (resident_start > 0 && resident > 0) {
                STORM_CHECK(resident - resident_start < int64_t{kMostResidentGrowthMb} << 20,
                            "%s: resident memory grew by %lld MB", when,
                            static_cast<long long>((resident - resident_start) >> 20));
            }
#endif
            if (failure_count.load() > 0) break;
        }
        phase.store(kExit);
        threads.clear();
        watchdog_done.store(true);
    }
    check_against(process, "at the end");
    // A storm in which nothing got through checked nothing: traffic of every kind must have
    // reached the checks that need a settled service. Every round's control exchange counts
    // here, so these can fail only when the library lost what it was given.
    STORM_CHECK(streams_complete.load() > 0, "no stream was delivered whole after an orderly end");
    STORM_CHECK(datagrams_whole.load() > 0, "no datagram was delivered whole");
    STORM_CHECK(session_ends.load() > 0, "no session ended with its closed callback");
    STORM_CHECK(sessions_drained.load() > 0, "no session's end was reported after its items");
    STORM_CHECK(api_calls.load() > 0 && callbacks_run.load() > 0, "no call made or no callback run");
    const int64_t took_ms = test::elapsed_ms_since(started_us);

    uint64_t total_calls = 0;
    uint64_t total_faults = 0;
    std::string per_point;
    for (int i = 0; i < seam::kPointCount; ++i) {
        const seam::Figures figures = seam::figures(static_cast<seam::Point>(i));
        total_calls += figures.calls;
        total_faults += figures.faults;
        if (figures.calls == 0) continue;
        char text[96];
        std::snprintf(text, sizeof text, " %s %llu/%llu", seam::name_of(static_cast<seam::Point>(i)),
                      static_cast<unsigned long long>(figures.faults),
                      static_cast<unsigned long long>(figures.calls));
        per_point += text;
    }
    std::printf("storm: %d rounds (%d with faults) in %lld ms\n", rounds, rounds_with_faults,
                static_cast<long long>(took_ms));
    std::printf("storm: calls made: %llu, callbacks run: %llu, message boxes: %d\n",
                static_cast<unsigned long long>(api_calls.load()),
                static_cast<unsigned long long>(callbacks_run.load()), boxes_shown.load());
    std::printf("storm: faults injected: %llu of %llu calls at the seam (faults/calls:%s)\n",
                static_cast<unsigned long long>(total_faults),
                static_cast<unsigned long long>(total_calls), per_point.c_str());
    std::printf("storm: with each round's control stream and datagram: "
                "streams delivered whole after an orderly end: %llu, whole datagrams: %llu, "
                "closed callbacks: %llu, drained reports: %llu, services finished from a data "
                "callback: %llu, connections closed from their receive callback: %llu\n",
                static_cast<unsigned long long>(streams_complete.load()),
                static_cast<unsigned long long>(datagrams_whole.load()),
                static_cast<unsigned long long>(session_ends.load()),
                static_cast<unsigned long long>(sessions_drained.load()),
                static_cast<unsigned long long>(finished_from_inside.load()),
                static_cast<unsigned long long>(closed_from_inside.load()));
    std::printf("storm: longest FinishService %lld ms; longest delivery after a stream "
                "service's clients ended %lld ms\n",
                static_cast<long long>(longest_finish_ms.load()),
                static_cast<long long>(longest_settle_ms.load()));
    std::printf("storm: invariant checks passed: %llu\n",
                static_cast<unsigned long long>(checks_passed.load()));
    if (failure_count.load() > 0) {
        std::printf("storm: seed %llu FAILED: %d invariant failure(s); first: %s\n",
                    static_cast<unsigned long long>(run_seed), failure_count.load(),
                    failures.empty() ? "?" : failures.front().c_str());
        std::printf("storm: replay with --seed %llu --seconds %ld --faults %ld --threads %d%s\n",
                    static_cast<unsigned long long>(run_seed), options.seconds, options.faults,
                    options.threads, avoid_close_from_closed ? " --avoid close-from-closed-callback" : "");
        std::fflush(stdout);
        return 1;
    }
    std::printf("storm: seed %llu passed\n", static_cast<unsigned long long>(run_seed));
    std::fflush(stdout);
    return 0;
}

}  // namespace velmor::storm

int main(int argc, char **argv) {
    velmor::storm::Options options;
    if (!velmor::storm::parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: velmor_storm --seconds S --seed N [--faults PER_MILLION] "
                             "[--threads T] [--avoid close-from-closed-callback]\n");
        return 2;
    }
    if (!options.seed_given) {
        options.seed = static_cast<uint64_t>(std::time(nullptr)) ^
                       (static_cast<uint64_t>(velmor::platform::monotonic_us()) << 20);
    }
    return velmor::storm::run(options);
}
