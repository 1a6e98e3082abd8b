// Traffic after delivery ended (a data callback returned non-zero, which ends delivery in
// every service of the process): what is read is dropped, connections close, sessions still
// end, and a service begun later delivers nothing. A program of its own: delivery, once ended,
// stays ended for the whole process. Each prints what it measured as a "[figure]" line.
#include "misbehaving.h"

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

// ---- after delivery ended -------------------------------------------------------------------

class AfterDeliveryEnded : public Misbehaving {
protected:
    void SetUp() override {
        if (!alone_in_process()) {
            GTEST_SKIP() << "ends delivery for the whole process, so it runs only in a process "
                            "of its own: as ctest runs it, or alone with --gtest_filter";
        }
        Misbehaving::SetUp();
        hooks.on_data = [this](Connection *) {
            // The first item ends delivery in every service of the process.
            return calls_.fetch_add(1) == 0 ? 1 : 0;
        };
    }

    // A client whose request makes the data callback end delivery: false if it did not.
    bool end_delivery() {
        RawSocket client = connect_to(port_);
        return client.send_all("the last request") &&
               wait_until([&] { return calls_.load() == 1; });
    }

    // Whether the process's descriptors come back to at most a few above `before` within 5 s
    // (true where they cannot be counted).
    static bool settles_at(int before) {
        return before < 0 || wait_until([&] { return open_handle_count() <= before + 3; });
    }

    std::atomic<int> calls_{0};
};

// What single-read clients send after delivery ended is never delivered: the service must
// drop it and close the connection, not keep the connection for a delivery that will not come.
TEST_F(AfterDeliveryEnded, SingleReadClientsLeaveNoConnectionBehind) {
    constexpr int kClients = 500;
    constexpr int kWatched = 5;
    ASSERT_TRUE(begin(SERVICE_STREAM_ONCE));
    const int handles_before = open_handle_count();
    ASSERT_TRUE(end_delivery());
    for (int i = 0; i < kClients; ++i) {
        RawSocket client = connect_to(port_);
        ASSERT_TRUE(client.valid()) << "client " << i;
        ASSERT_TRUE(client.send_all("request " + std::to_string(i))) << "client " << i;
    }
    // A few more wait to see their connection closed by the service.
    int closed_by_service = 0;
    for (int i = 0; i < kWatched; ++i) {
        RawSocket client = connect_to(port_);
        ASSERT_TRUE(client.valid()) << "watched client " << i;
        ASSERT_TRUE(client.send_all("watched request " + std::to_string(i)));
        if (client.sees_close(kHangBoundMs)) ++closed_by_service;
    }
    const int64_t last_client = platform::monotonic_us();
    const bool settled = settles_at(handles_before);
    const int64_t settled_ms = elapsed_ms_since(last_client);
    const int handles_after = open_handle_count();
    if (handles_before >= 0) {
        std::printf("[figure] after delivery ended, %d single-read clients: descriptors %d "
                    "before, %d after, settled %lld ms after the last; %d of %d connections "
                    "closed by the service\n",
                    kClients, handles_before, handles_after, static_cast<long long>(settled_ms),
                    closed_by_service, kWatched);
        EXPECT_TRUE(settled) << "descriptors still held by clients: " << handles_after;
    } else {
        std::printf("[figure] after delivery ended: %d of %d single-read connections closed by "
                    "the service\n", closed_by_service, kWatched);
    }
    EXPECT_EQ(closed_by_service, kWatched);
    EXPECT_EQ(calls_.load(), 1);
}

// Stream sessions still end, through their closed callback, and leave nothing behind.
TEST_F(AfterDeliveryEnded, StreamSessionsStillEndWithTheirClosedCallback) {
    constexpr int kClients = 100;
    ASSERT_TRUE(begin(SERVICE_STREAM));
    const int handles_before = open_handle_count();
    ASSERT_TRUE(end_delivery());
    std::vector<uint32_t> ids;
    for (int i = 0; i < kClients; ++i) {
        RawSocket client;
        const uint32_t id = admit(&client);
        ASSERT_NE(id, 0u) << "client " << i;
        ids.push_back(id);
        ASSERT_TRUE(client.send_all("after the end " + std::to_string(i)));
        client.reset();
        EXPECT_TRUE(wait_until([&] { return closed_.count(id) == 1; })) << "client " << i;
    }
    const int64_t last_client = platform::monotonic_us();
    const bool settled = settles_at(handles_before);
    const int64_t settled_ms = elapsed_ms_since(last_client);
    const int handles_after = open_handle_count();
    if (handles_before >= 0) {
        std::printf("[figure] after delivery ended, %d stream sessions: descriptors %d before, "
                    "%d after, settled %lld ms after the last\n",
                    kClients, handles_before, handles_after, static_cast<long long>(settled_ms));
        EXPECT_TRUE(settled) << "descriptors still held by sessions: " << handles_after;
    }
    // Finished, so that no closed callback can still come: each session had exactly one.
    finish();
    for (uint32_t id : ids) EXPECT_EQ(closed_.count(id), 1) << "session " << id;
    EXPECT_EQ(calls_.load(), 1);
}

// The total is process-wide and sticky: a service begun after delivery ended delivers
// nothing. What its clients send is read and dropped, and each connection closed.
TEST_F(AfterDeliveryEnded, AServiceBegunLaterDeliversNothing) {
    ASSERT_TRUE(begin(SERVICE_STREAM_ONCE));
    ASSERT_TRUE(end_delivery());
    Service *later = nullptr;
    AtScopeEnd finished_later([&] {
        if (later) FinishService(later);
    });
    const uint16_t later_port = begin_service(SERVICE_STREAM_ONCE, &later);
    ASSERT_NE(later_port, 0);
    for (int i = 0; i < 5; ++i) {
        RawSocket client = connect_to(later_port);
        ASSERT_TRUE(client.valid()) << i;
        ASSERT_TRUE(client.send_all("to the later service " + std::to_string(i))) << i;
        // Read, dropped and closed: the service ran its path for the request.
        EXPECT_TRUE(client.sees_close(kHangBoundMs)) << i;
    }
    FinishService(later);
    later = nullptr;
    EXPECT_EQ(calls_.load(), 1) << "the later service delivered";
}

}  // namespace
}  // namespace velmor::test
