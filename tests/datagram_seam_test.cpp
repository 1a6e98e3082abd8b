// A datagram service's read that fails with an error its socket held (injected here through the
// seam: Windows fails the next read of an unconnected datagram socket after a port-unreachable
// answer, which Wine 8 never does) is no datagram: the datagrams behind it are delivered,
// whole, and no item without data comes of it.
#include "platform/seam.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

namespace velmor::test {
namespace {

class DatagramSeam : public HookedServices<> {
protected:
    void TearDown() override {
        seam::reset();
        HookedServices::TearDown();
    }
};

TEST_F(DatagramSeam, AReadFailedByTheSocketsErrorIsSkippedAndTheReadGoesOn) {
    std::atomic<int> empty_items{0};
    Deliveries delivered;
    hooks.on_data = [&](Connection *item) {
        if (!item->GetData()) empty_items.fetch_add(1);
        else delivered.add(describe(item));
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    std::set<std::string> sent;
    // The first read fails, then a later one (a read ahead of the wait, or after it). One
    // datagram at a time, each delivered before the next: every one costs a read at least.
    const int skips[] = {0, 2};
    std::size_t expected = 0;
    for (const int skip : skips) {
        seam::clear_figures();
        seam::fail_once(seam::Point::Receive, skip);
        for (int i = 0; i < 8; ++i) {
            const std::string datagram = "d" + std::to_string(skip) + "." + std::to_string(i);
            sent.insert(datagram);
            ASSERT_EQ(send_datagram(sender, port, datagram), static_cast<int32_t>(datagram.size()));
            ASSERT_TRUE(delivered.wait_for(++expected)) << "skip " << skip << ": " << datagram;
        }
        EXPECT_EQ(seam::figures(seam::Point::Receive).faults, 1u) << "skip " << skip;
    }
    std::set<std::string> received;
    for (const Delivery &delivery : delivered.all()) {
        received.insert(delivery.data);
        EXPECT_EQ(delivery.peer, "127.0.0.1");
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(empty_items.load(), 0);
    finish();
}

}  // namespace
}  // namespace velmor::test
