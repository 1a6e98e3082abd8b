// Connections that send nothing, as a server meets them: empty reads and connect-and-close
// probes are delivered at once and leave no descriptor behind. Each prints what it measured
// as a "[figure]" line.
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

// ---- empty reads ----------------------------------------------------------------------------

// An empty datagram, or a single-read connection closed without a request, is an item of its
// own: it must be delivered without waiting for other traffic to come, and a probe's
// descriptor freed with it.
TEST_F(Misbehaving, EmptyReadsAreDeliveredWithoutOtherTraffic) {
    const ModeCase cases[] = {
        {"empty datagram", SERVICE_DATAGRAM},
        {"single-read connection closed without a request", SERVICE_STREAM_ONCE},
    };
    for (const ModeCase &c : cases) {
        Deliveries deliveries;
        hooks.on_data = [&](Connection *item) {
            deliveries.add(describe(item));
            return 0;
        };
        AtScopeEnd finished_first([this] { finish(); });
        ASSERT_TRUE(begin(c.mode)) << c.what;
        const int handles_before = open_handle_count();
        RawSocket client;
        if (c.mode == SERVICE_DATAGRAM) {
            client = bound_datagram_socket();
        } else {
            ASSERT_NE(admit(&client), 0u) << c.what;  // admitted first, then it leaves
        }
        ASSERT_TRUE(client.valid()) << c.what;
        const int64_t start = platform::monotonic_us();
        if (c.mode == SERVICE_DATAGRAM) {
            ASSERT_EQ(send_datagram(client, port_, ""), 0) << c.what;
        } else {
            client.reset();
        }
        const bool delivered = deliveries.wait_for(1, 1000);
        const int64_t waited_ms = elapsed_ms_since(start);
        client.reset();
        // Its descriptor is freed as it is delivered, not with some later batch.
        if (handles_before >= 0) {
            EXPECT_TRUE(wait_until([&] { return open_handle_count() == handles_before; }))
                << c.what << ": " << open_handle_count() << " handles, " << handles_before
                << " before";
        }
        finish();
        hooks.on_data = nullptr;
        if (delivered) {
            std::printf("[figure] %s: delivered after %lld ms\n", c.what,
                        static_cast<long long>(waited_ms));
        } else {
            std::printf("[figure] %s: not delivered within 1 s\n", c.what);
        }
        EXPECT_TRUE(delivered) << c.what;
        for (const Delivery &delivery : deliveries.all()) {
            EXPECT_TRUE(delivery.null_data) << c.what;
            EXPECT_EQ(delivery.length, 0) << c.what;
        }
    }
}

// Port scanners and health checks connect and close without a word. Their connections must be
// delivered and closed as they come, not held until a real request turns up.
TEST_F(Misbehaving, ConnectAndCloseProbesLeaveNoConnectionBehind) {
    constexpr int kProbes = 500;
    std::atomic<int> empty{0};
    std::atomic<int> with_data{0};
    hooks.on_data = [&](Connection *item) {
        (item->GetDataLength() == 0 ? empty : with_data).fetch_add(1);
        return 0;
    };
    AtScopeEnd finished_first([this] { finish(); });
    ASSERT_TRUE(begin(SERVICE_STREAM_ONCE));
    const int handles_before = open_handle_count();
    for (int i = 0; i < kProbes; ++i) {
        RawSocket probe = connect_to(port_);
        ASSERT_TRUE(probe.valid()) << "probe " << i;
    }
    // Each is delivered and closed as it comes: a second after the last here (the goal);
    // the bound is looser for a loaded machine, and under Wine, where every call is slower.
    const int64_t last_probe = platform::monotonic_us();
    const bool settled = wait_until([&] {
        return empty.load() == kProbes &&
               (handles_before < 0 || open_handle_count() <= handles_before + 3);
    });
    const int64_t settled_ms = elapsed_ms_since(last_probe);
    const int handles_after = open_handle_count();
    if (handles_before >= 0) {
        std::printf("[figure] %d connect-and-close probes: descriptors %d before, %d after; "
                    "%d delivered; settled %lld ms after the last\n",
                    kProbes, handles_before, handles_after, empty.load(),
                    static_cast<long long>(settled_ms));
        EXPECT_LE(handles_after, handles_before + 3) << "descriptors still held by probes";
    } else {
        std::printf("[figure] %d connect-and-close probes: %d delivered, %lld ms after the "
                    "last\n", kProbes, empty.load(), static_cast<long long>(settled_ms));
    }
    EXPECT_TRUE(settled);
    EXPECT_EQ(empty.load(), kProbes);
    EXPECT_EQ(with_data.load(), 0);
}

}  // namespace
}  // namespace velmor::test
