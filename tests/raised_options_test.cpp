// Options raised on a running service take effect at once: a raised session limit lets the
// client waiting in the backlog in without waiting for the poll thread's time-out.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace velmor::test {
namespace {

class RaisedOptions : public HookedServices<> {
protected:
    std::atomic<int> admitted_{0};
    std::atomic<int64_t> last_admitted_us_{0};
    Deliveries deliveries_;
};

// The poll thread waits up to a second when nothing is due; the client that the limit kept
// in the backlog must come in well within that.
TEST_F(RaisedOptions, ARaisedSessionLimitLetsTheWaitingClientInAtOnce) {
    hooks.on_accept = [this](Connection *) {
        last_admitted_us_.store(platform::monotonic_us());
        ++admitted_;
        return 1;
    };
    hooks.on_data = [this](Connection *item) {
        deliveries_.add(describe(item));
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_SESSION_LIMIT, 1), 0);
    RawSocket first = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return admitted_.load() == 1; }));
    RawSocket waiting = connect_to(port);
    ASSERT_TRUE(waiting.valid());
    // A block of the first session, delivered: the poll thread has gone back to its wait.
    ASSERT_TRUE(first.send_all("in"));
    ASSERT_TRUE(deliveries_.wait_for(1));
    EXPECT_EQ(admitted_.load(), 1) << "admitted past the limit";
    SchedulerLateness lateness;
    const int64_t raised_us = platform::monotonic_us();
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_SESSION_LIMIT, 2), 0);
    ASSERT_TRUE(wait_until([&] { return admitted_.load() == 2; }));
    EXPECT_LT((last_admitted_us_.load() - raised_us) / 1000, lateness.widen(400))
        << "the waiting client came in only at the poll thread's time-out; wake-ups came up to "
        << lateness.worst_ms() << " ms late";
    finish();
}

}  // namespace
}  // namespace velmor::test
