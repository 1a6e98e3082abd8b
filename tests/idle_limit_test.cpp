// The idle limit as its promises say: it ends a session only once the session has received
// nothing (or its queued output has not moved) for the limit, and within a quarter of the limit
// (at most a second) after that; also when the limit is set on a running service.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

// How late past its promise an end may come on a quiet machine (the clock readings and the locks
// around them); a loaded one adds the lateness of its wake-ups, measured (SchedulerLateness).
constexpr int64_t kSlackMs = 100;

int64_t promised_within_ms(int64_t limit_ms, const SchedulerLateness &lateness) {
    return lateness.widen(limit_ms + std::min<int64_t>(limit_ms / 4, 1000) + kSlackMs);
}

// What the callbacks use lives in the fixture, so that the service is finished (TearDown)
// before any of it goes.
class IdleLimit : public HookedServices<> {
protected:
    void SetUp() override {
        HookedServices<>::SetUp();
        hooks.on_data = [this](Connection *item) {
            deliveries_.add(describe(item));
            if (echo_) item->Post(item->GetData(), item->GetDataLength());
            return 0;
        };
        hooks.on_closed = [this](Connection *session) {
            const int64_t now = platform::monotonic_us();
            platform::LockGuard guard(lock_);
            closed_at_us_[peer_port(session->GetSocket())] = now;
        };
    }
    uint16_t begin() { return begin_service(SERVICE_STREAM, &service_, false, true); }
    std::size_t closed_count() {
        platform::LockGuard guard(lock_);
        return closed_at_us_.size();
    }
    // When the session of this client had its closed callback, or 0.
    int64_t closed_at_us(const RawSocket &client) {
        platform::LockGuard guard(lock_);
        const auto found = closed_at_us_.find(local_port(client.get()));
        return found == closed_at_us_.end() ? 0 : found->second;
    }

    bool echo_ = false;
    std::string reply_;
    Deliveries deliveries_;
    platform::Lock lock_;
    // By the client's port.
    std::map<uint16_t, int64_t> closed_at_us_;
};

// A session admitted before the limit was set, which keeps talking well within it, is never
// ended: the new limit counts from when it was set, and every block restarts it.
TEST_F(IdleLimit, SetOnARunningServiceItSparesASessionThatKeepsTalking) {
    echo_ = true;
    const uint16_t port = begin();
    ASSERT_NE(port, 0);
    RawSocket talker = connect_to(port);
    ASSERT_EQ(EchoService::echo(talker, "before"), "before");
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS, 1000), 0);
    // Every 100 ms for three limits' time, the first only then: the service's first look
    // under the limit comes before it.
    const int64_t start = platform::monotonic_us();
    for (int i = 0; elapsed_ms_since(start) < 3000; ++i) {
        platform::sleep_ms(100);
        const std::string text = "t" + std::to_string(i);
        ASSERT_EQ(EchoService::echo(talker, text), text) << "round " << i;
    }
    EXPECT_EQ(closed_count(), 0u);
    finish();
}

class IdleLimitTimes : public IdleLimit, public ::testing::WithParamInterface<int> {};

// Sessions admitted at different moments of the service's looks for idle sessions, some silent
// from the start, some after a first block: each ends no sooner than the limit after it last
// spoke (or connected), and no later than a quarter of the limit (at most a second) after that.
TEST_P(IdleLimitTimes, SessionsAdmittedOutOfStepEndWithinTheirQuarter) {
    const int limit_ms = GetParam();
    const uint16_t port = begin();
    ASSERT_NE(port, 0);
    SchedulerLateness lateness;
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS, limit_ms), 0);
    constexpr std::size_t kSessions = 6;
    std::vector<RawSocket> clients;
    std::vector<int64_t> last_spoke_us;
    for (std::size_t i = 0; i < kSessions; ++i) {
        // Spread over a look's interval and more: a quarter of the limit, at most a second.
        if (i > 0) platform::sleep_ms(std::min(limit_ms / 4, 1000) / 3);
        last_spoke_us.push_back(platform::monotonic_us());
        clients.push_back(connect_to(port));
        ASSERT_TRUE(clients.back().valid());
        if (i % 2 == 1) {
            last_spoke_us.back() = platform::monotonic_us();
            ASSERT_TRUE(clients.back().send_all("s"));
        }
    }
    ASSERT_TRUE(wait_until([&] { return closed_count() == kSessions; }));
    const int64_t bound_ms = promised_within_ms(limit_ms, lateness);
    for (std::size_t i = 0; i < kSessions; ++i) {
        const int64_t after_ms = (closed_at_us(clients[i]) - last_spoke_us[i]) / 1000;
        EXPECT_GE(after_ms, limit_ms) << "session " << i << " ended before its limit";
        EXPECT_LE(after_ms, bound_ms)
            << "session " << i << " ended late; wake-ups came up to " << lateness.worst_ms()
            << " ms late";
        EXPECT_TRUE(clients[i].sees_close(kHangBoundMs)) << i;
    }
    finish();
}

// The limit set while the poll thread waits, its wait begun just before for the time-out of a
// service with nothing due: it counts from the call, and the session ends within its quarter.
TEST_P(IdleLimitTimes, ALimitSetWhileThePollThreadWaitsCountsFromTheCall) {
    const int limit_ms = GetParam();
    const uint16_t port = begin();
    ASSERT_NE(port, 0);
    RawSocket client = connect_to(port);
    ASSERT_TRUE(client.send_all("last"));
    ASSERT_TRUE(deliveries_.wait_for(1));
    SchedulerLateness lateness;
    const int64_t set_us = platform::monotonic_us();
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS, limit_ms), 0);
    ASSERT_TRUE(wait_until([&] { return closed_count() == 1; }));
    const int64_t after_ms = (closed_at_us(client) - set_us) / 1000;
    EXPECT_GE(after_ms, limit_ms) << "ended before its limit";
    EXPECT_LE(after_ms, promised_within_ms(limit_ms, lateness))
        << "ended late; wake-ups came up to " << lateness.worst_ms() << " ms late";
    finish();
}

// 2000 ms: a look every 500 ms, where one every half limit would be caught (the 1 s cap hides it
// at 8000 ms, and at 400 ms its 100 ms more lie within the slack).
INSTANTIATE_TEST_SUITE_P(Limits, IdleLimitTimes, ::testing::Values(400, 2000, 8000),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param) + "ms";
                         });

// A client that sent its request and finished its stream still gets the reply, however long
// past the limit the application takes for it, and then the end.
TEST_F(IdleLimit, AFinishedClientGetsAReplyThatComesAfterTheLimit) {
    VELMOR_NEEDS_DISPATCHER_THREAD();
    hooks.on_data = [](Connection *item) {
        platform::sleep_ms(700);
        item->Post("late reply", 10);
        return 0;
    };
    const uint16_t port = begin();
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS, 300), 0);
    RawSocket client = connect_to(port);
    ASSERT_TRUE(client.send_all("question"));
    platform::shutdown_send(client.get());
    bool ended = false;
    EXPECT_EQ(client.receive_until_close(kHangBoundMs, &ended), "late reply");
    EXPECT_TRUE(ended);
    finish();
}

struct SlowReaderCase {
    const char *what;
    bool finishes;  // the client finished its stream after its request
};

class SlowReader : public IdleLimit, public ::testing::WithParamInterface<SlowReaderCase> {};

// Output that still moves is not stuck: a reader that takes 4096 bytes every 100 ms, never
// sending, gets the whole reply of 96 KiB, over more than twice the limit of 1000 ms; a
// finished one gets the end after it. Quiet time runs from the last output the service handed
// to the system, so the limit must outlast the reader's last steps, which drain the sockets'
// own buffers (about four): under a limit of 300 ms a loaded machine's late wake-ups alone let
// the session reach it while its last bytes were still being read (Wine, half the cores busy).
TEST_P(SlowReader, IsNotEndedWhileItsOutputMoves) {
    const SlowReaderCase &c = GetParam();
    reply_ = pattern(0, 96 * 1024);
    const std::string &reply = reply_;
    hooks.on_data = [this](Connection *item) {
        item->Post(reply_.data(), static_cast<int32_t>(reply_.size()));
        return 0;
    };
    const uint16_t port = begin();
    ASSERT_NE(port, 0);
    constexpr int kLimitMs = 1000;
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS, kLimitMs), 0);
    RawSocket client = small_buffered_client(port);
    ASSERT_TRUE(client.send_all("go"));
    if (c.finishes) platform::shutdown_send(client.get());
    std::string got;
    bool closed = false;
    int64_t longest_pause_ms = 0;
    int64_t last_read_us = platform::monotonic_us();
    for (;;) {
        got += client.receive(2000, 4096, &closed);
        longest_pause_ms = std::max(longest_pause_ms, elapsed_ms_since(last_read_us));
        last_read_us = platform::monotonic_us();
        if (got.size() >= reply.size() || closed) break;
        platform::sleep_ms(100);
    }
    // Its output last moved just now: nothing may have ended it yet.
    const std::size_t closed_while_reading = closed_count();
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply) << "the stream came changed";
    if (c.finishes) {
        bool ended = false;
        EXPECT_EQ(client.receive_until_close(kHangBoundMs, &ended), "");
        EXPECT_TRUE(ended);
        EXPECT_EQ(closed_count(), 1u) << "its one closed callback, when its client finished";
    } else {
        EXPECT_EQ(closed_while_reading, 0u)
            << "ended while its output moved; the reader paused " << longest_pause_ms
            << " ms at most, under a limit of " << kLimitMs << " ms";
    }
    finish();
}

INSTANTIATE_TEST_SUITE_P(Readers, SlowReader,
                         ::testing::Values(SlowReaderCase{"Talking", false},
                                           SlowReaderCase{"Finished", true}),
                         [](const ::testing::TestParamInfo<SlowReaderCase> &info) {
                             return std::string(info.param.what);
                         });

}  // namespace
}  // namespace velmor::test
