// Promises of the header held to through the seam, which counts the platform calls a service
// makes or makes one fail: how long a reverse look-up's answer is kept, and what a datagram
// item's Post says when its send-to fails.
#include "platform/seam.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velmor::test {
namespace {

class NameAnswers : public HookedServices<> {
protected:
    void TearDown() override {
        HookedServices::TearDown();
        seam::reset();
    }
};

uint64_t reverse_lookups() { return seam::figures(seam::Point::ReverseLookup).calls; }

// A client whose address's answer is kept is let in without a look-up; a second later the
// answer is gone, and the next client from that address is looked up again.
TEST_F(NameAnswers, AreKeptForASecondAndNoLonger) {
    std::atomic<int> admitted{0};
    hooks.on_accept = [&](Connection *) {
        admitted.fetch_add(1);
        return 1;
    };
    hooks.on_data = [](Connection *) { return 0; };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true);
    ASSERT_NE(port, 0);
    // Armed at a call never reached, the seam counts every call and fails none.
    seam::reset();
    seam::clear_figures();
    seam::fail_once(seam::Point::ThreadStart, 1 << 30);
    const seam::Exempt exempt;

    RawSocket first = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return admitted.load() == 1; }));
    EXPECT_EQ(reverse_lookups(), 1u);
    RawSocket kept = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return admitted.load() == 2; }));
    EXPECT_EQ(reverse_lookups(), 1u) << "the kept answer was asked again";
    platform::sleep_ms(1500);
    RawSocket later = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return admitted.load() == 3; }));
    EXPECT_EQ(reverse_lookups(), 2u) << "an answer was kept for more than a second";
    finish();
}

using DatagramAnswers = HookedServices<>;

// A datagram item's Post is its one send-to: when that fails, Post says -1, not the length.
TEST_F(DatagramAnswers, APostWhoseSendToFailsSaysSo) {
    std::atomic<int32_t> posted{0};
    Latch answered;
    hooks.on_data = [&](Connection *item) {
        seam::fail_once(seam::Point::SendTo);
        posted.store(item->Post("answer", 6));
        seam::reset();
        answered.open();
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    {
        const seam::Exempt exempt;
        ASSERT_EQ(send_datagram(sender, port, "question"), 8);
    }
    ASSERT_TRUE(answered.wait());
    EXPECT_EQ(posted.load(), -1);
    finish();
}

}  // namespace
}  // namespace velmor::test
