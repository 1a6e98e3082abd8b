// A stop asked for behind a slow callback, and under full traffic: FinishService ends
// delivery after the callback under way and is prompt. Each prints what it measured as a
// "[figure]" line.
#include "misbehaving.h"
#include "service_faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

// ---- a stop behind a slow callback ----------------------------------------------------------

// With a 50 ms callback and a hundred items waiting, FinishService must end delivery after the
// callback under way, not after the whole batch.
TEST_F(Misbehaving, FinishServiceStopsDeliveryBehindASlowCallbackAtOnce) {
    const ModeCase cases[] = {
        {"datagrams", SERVICE_DATAGRAM},
        {"single-read requests", SERVICE_STREAM_ONCE},
        {"blocks of a stream", SERVICE_STREAM},
    };
    constexpr int kItems = 100;
    constexpr int kSingleReadClients = 40;
    constexpr int kSlowMs = 50;
    for (const ModeCase &c : cases) {
        std::atomic<int> entered{0};
        std::atomic<int> entered_after_finish{0};
        std::atomic<bool> finishing{false};
        Latch queued;
        hooks.on_data = [&](Connection *) {
            if (finishing.load()) entered_after_finish.fetch_add(1);
            // A first item on its own holds the dispatcher until the others are queued, so
            // that they come to it as one batch.
            if (entered.fetch_add(1) == 0) {
                queued.wait(5000);
            } else {
                platform::sleep_ms(kSlowMs);
            }
            return 0;
        };
        AtScopeEnd finished_first([&] {
            queued.open();
            finish();
        });
        ASSERT_TRUE(begin(c.mode)) << c.what;
        RawSocket sender = c.mode == SERVICE_DATAGRAM ? bound_datagram_socket() : RawSocket();
        std::vector<RawSocket> clients;
        if (c.mode != SERVICE_DATAGRAM) clients.push_back(connect_to(port_));
        auto send_item = [&](const std::string &text) {
            if (c.mode == SERVICE_DATAGRAM) return send_datagram(sender, port_, text) > 0;
            if (c.mode == SERVICE_STREAM_ONCE && !clients.back().valid()) return false;
            return clients.back().send_all(text);
        };
        ASSERT_TRUE(send_item("first")) << c.what;
        ASSERT_TRUE(wait_until([&] { return entered.load() == 1; })) << c.what;
        for (int i = 0; i < (c.mode == SERVICE_STREAM_ONCE ? kSingleReadClients : kItems); ++i) {
            if (c.mode == SERVICE_STREAM_ONCE) clients.push_back(connect_to(port_));
            ASSERT_TRUE(send_item("item " + std::to_string(i) + ";")) << c.what;
            if (c.mode == SERVICE_STREAM) platform::sleep_ms(1);  // one read, one item
        }
        platform::sleep_ms(100);  // the poll thread has read them all by now
        // Started before the second item's 50 ms begin: its thread's start takes none of them.
        SchedulerLateness lateness;
        queued.open();
        ASSERT_TRUE(wait_until([&] { return entered.load() >= 2; })) << c.what;
        // Well within the second item's 50 ms: no further callback can have begun yet.
        finishing.store(true);
        const int64_t start = platform::monotonic_us();
        finish();
        const int64_t finish_ms = elapsed_ms_since(start);
        std::printf("[figure] FinishService behind a %d ms callback, %s: %.2f s, %d callbacks "
                    "begun after it was called\n",
                    kSlowMs, c.what, in_seconds(finish_ms), entered_after_finish.load());
        EXPECT_LT(finish_ms, lateness.widen(1500))
            << c.what << ": FinishService waited for queued callbacks; wake-ups came up to "
            << lateness.worst_ms() << " ms late";
        EXPECT_EQ(entered_after_finish.load(), 0) << c.what;
        hooks.on_data = nullptr;
    }
}

struct TrafficCase {
    const char *what;
    int32_t mode;
};

TEST_F(ServiceFaults, FinishServiceUnderFullTrafficIsPromptAndFinal) {
    const TrafficCase cases[] = {
        {"stream echo", SERVICE_STREAM},
        {"single read", SERVICE_STREAM_ONCE},
        {"datagram", SERVICE_DATAGRAM},
    };
    std::atomic<bool> finishing{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    std::atomic<int> calls_after_finish{0};
    hooks.on_data = [&](Connection *item) {
        if (finished.load()) calls_after_finish.fetch_add(1);
        calls.fetch_add(1);
        if (item->GetData() && item->GetId() != 0) echo_item(item);
        return 0;
    };
    constexpr int kClients = 6;
    constexpr int kBoundMs = 10000;
    for (const TrafficCase &c : cases) {
        finishing.store(false);
        finished.store(false);
        calls.store(0);
        begin(c.mode);
        std::atomic<bool> stop{false};
        std::atomic<int> failures_while_running{0};
        std::atomic<int> ran_out_of_time{0};
        {
            std::vector<std::unique_ptr<Background>> clients;
            for (int k = 0; k < kClients; ++k) {
                clients.push_back(std::make_unique<Background>([&, k] {
                    const int64_t start = platform::monotonic_us();
                    const std::string message = "traffic " + std::to_string(k);
                    auto failed = [&] {
                        if (!finishing.load()) failures_while_running.fetch_add(1);
                    };
                    RawSocket datagrams = c.mode == SERVICE_DATAGRAM ? bound_datagram_socket()
                                                                     : RawSocket();
                    RawSocket session = c.mode == SERVICE_STREAM ? connect_to(port_) : RawSocket();
                    while (!stop.load()) {
                        if (elapsed_ms_since(start) > kBoundMs) {
                            ran_out_of_time.fetch_add(1);
                            return;
                        }
                        if (c.mode == SERVICE_DATAGRAM) {
                            send_datagram(datagrams, port_, message);
                            platform::sleep_ms(1);
                        } else if (c.mode == SERVICE_STREAM) {
                            // Ends when the service closes the session.
                            if (!session.send_all(message) ||
                                session.receive_exactly(message.size(), kHangBoundMs) != message)
                                return failed();
                        } else {
                            // Ends when the service no longer takes connections.
                            RawSocket once = connect_to(port_);
                            if (!once.valid()) return;
                            bool closed = false;
                            if (!once.send_all(message) ||
                                once.receive_until_close(kHangBoundMs, &closed) != message || !closed)
                                return failed();
                        }
                    }
                }));
            }
            ASSERT_TRUE(wait_until([&] { return calls.load() >= 300; }, 10000)) << c.what;
            SchedulerLateness lateness;
            const int64_t start = platform::monotonic_us();
            finishing.store(true);
            finish();
            const int64_t finish_ms = elapsed_ms_since(start);
            finished.store(true);
            EXPECT_LT(finish_ms, lateness.widen(2000))
                << c.what << ": wake-ups came up to " << lateness.worst_ms() << " ms late";
            platform::sleep_ms(100);
            stop.store(true);
        }
        EXPECT_EQ(calls_after_finish.load(), 0) << c.what;
        EXPECT_EQ(failures_while_running.load(), 0) << c.what;
        EXPECT_EQ(ran_out_of_time.load(), 0) << c.what;
    }
}

}  // namespace
}  // namespace velmor::test
