// How a persistent session ends, as its client and the application see it: EndSession on a
// session with nothing to send, one closed callback for every session however it ends, no
// word of room for a session that ended while that word waited for the dispatcher, and a reset
// that a reply found first ending its session as a reset.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace velmor::test {
namespace {

// The drained and room callbacks take plain functions: these forward to the test's.
std::function<void(Connection *)> on_drained;
std::function<void(Connection *)> on_room;
void hook_drained(Connection *session) {
    if (on_drained) on_drained(session);
}
void hook_room(Connection *session) {
    if (on_room) on_room(session);
}

// What the callbacks use lives in the fixture, so that the service is finished (TearDown)
// before any of it goes.
class EndingSessions : public HookedServices<> {
protected:
    void TearDown() override {
        // A test that failed half-way leaves no callback waiting for its bound.
        release_.open();
        let_in_.open();
        HookedServices<>::TearDown();
        on_drained = nullptr;
        on_room = nullptr;
    }

    std::atomic<uint32_t> id_{0};
    std::atomic<int> closed_{0};
    std::atomic<int> drained_{0};
    std::atomic<int> rooms_{0};
    std::atomic<int> blocking_{0};
    std::atomic<int> accepting_{0};
    // Closed callbacks that came while the client could not read the end yet.
    std::atomic<int> closed_before_end_{0};
    std::string reply_;
    RawSocket client_;
    Latch release_;
    Latch let_in_;
    Deliveries later_;
};

// With nothing queued and nothing undelivered, nothing else wakes the ending: EndSession itself
// must. The client reads the end at once, and only then comes the closed callback.
TEST_F(EndingSessions, EndSessionOnAnIdleSessionEndsItAtOnceAndInOrder) {
    hooks.on_data = [this](Connection *item) {
        id_.store(item->GetId());
        return 0;
    };
    hooks.on_closed = [this](Connection *) {
        timeval none = {0, 0};
        if (!platform::wait_readable(client_.get(), &none)) ++closed_before_end_;
        ++closed_;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);
    client_ = connect_to(port);
    ASSERT_TRUE(client_.send_all("idle"));
    ASSERT_TRUE(wait_until([&] { return id_.load() != 0; }));
    // The poll thread went back to its wait when the block was delivered: the end must not
    // wait for that wait's time-out.
    SchedulerLateness lateness;
    const int64_t asked = platform::monotonic_us();
    ASSERT_EQ(service_->EndSession(id_.load()), 0);
    bool ended = false;
    EXPECT_EQ(client_.receive_until_close(kHangBoundMs, &ended), "");
    EXPECT_TRUE(ended);
    EXPECT_LT(elapsed_ms_since(asked), lateness.widen(500))
        << "the end waited for the poll thread's time-out; wake-ups came up to "
        << lateness.worst_ms() << " ms late";
    ASSERT_TRUE(wait_until([&] { return closed_.load() != 0; }));
    EXPECT_EQ(closed_before_end_.load(), 0) << "the closed callback came before the end";
    finish();
    EXPECT_EQ(closed_.load(), 1);
}

struct UnreadCase {
    const char *what;
    bool client_finishes;  // else EndSession ends it
};

class UnreadOutput : public EndingSessions, public ::testing::WithParamInterface<UnreadCase> {};

// A client that stops reading with output queued below the mark, its session ending (its client
// finished its stream, or EndSession): the idle limit ends it, and it has had exactly one closed
// callback by the time its end is drained. (The drained report comes after any closed callback.)
TEST_P(UnreadOutput, TheIdleLimitEndsItWithExactlyOneClosedCallback) {
    const UnreadCase &c = GetParam();
    reply_.assign(100 * 1024, 'u');
    hooks.on_data = [this](Connection *item) {
        id_.store(item->GetId());
        item->Post(reply_.data(), static_cast<int32_t>(reply_.size()));
        return 0;
    };
    hooks.on_closed = [this](Connection *) { ++closed_; };
    on_drained = [this](Connection *) { ++drained_; };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetDrainedCallback(&hook_drained), 0);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS, 300), 0);
    RawSocket client = small_buffered_client(port);
    ASSERT_TRUE(client.send_all("x"));
    ASSERT_TRUE(wait_until([&] { return id_.load() != 0; }));
    if (c.client_finishes) {
        platform::shutdown_send(client.get());
    } else {
        ASSERT_EQ(service_->EndSession(id_.load()), 0);
    }
    ASSERT_TRUE(wait_until([&] { return drained_.load() == 1; }, 10000)) << "never ended";
    EXPECT_EQ(closed_.load(), 1);
    finish();
    EXPECT_EQ(closed_.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, UnreadOutput,
                         ::testing::Values(UnreadCase{"ClientFinished", true},
                                           UnreadCase{"EndSession", false}),
                         [](const ::testing::TestParamInfo<UnreadCase> &info) {
                             return std::string(info.param.what);
                         });

struct RoomCase {
    const char *what;
    bool closed_first;
};

class RoomSignal : public EndingSessions, public ::testing::WithParamInterface<RoomCase> {};

// The word of room is queued when the session's output falls below the mark, while the
// dispatcher is busy with another session's slow callback. A session closed before the
// dispatcher reaches that word gets no call; left open, it gets one.
TEST_P(RoomSignal, ComesOnlyForASessionStillOpenWhenTheDispatcherReachesIt) {
    VELMOR_NEEDS_DISPATCHER_THREAD();
    const RoomCase &c = GetParam();
    reply_.assign(2 * VELMOR_POST_HIGH_WATER, 'r');
    hooks.on_data = [this](Connection *item) {
        const char first = item->GetData()[0];
        if (first == 'p') {
            item->Post(reply_.data(), static_cast<int32_t>(reply_.size()));
            id_.store(item->GetId());
        } else if (first == 'b') {
            ++blocking_;
            release_.wait(20000);
        } else {
            later_.add(describe(item));
        }
        return 0;
    };
    on_room = [this](Connection *) { ++rooms_; };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetRoomCallback(&hook_room), 0);
    RawSocket reader = small_buffered_client(port);
    ASSERT_TRUE(reader.send_all("p"));
    ASSERT_TRUE(wait_until([&] { return id_.load() != 0; }));
    RawSocket busy = connect_to(port);
    ASSERT_TRUE(busy.send_all("b"));
    ASSERT_TRUE(wait_until([&] { return blocking_.load() == 1; }));
    // Read whole, the output fell below the mark on the way: the word waits behind the
    // callback that blocks.
    ASSERT_EQ(reader.receive_exactly(reply_.size(), 20000).size(), reply_.size());
    if (c.closed_first) {
        ASSERT_EQ(service_->CloseSession(id_.load()), 0);
    }
    release_.open();
    // A block read after the word was queued is delivered after it.
    ASSERT_TRUE(busy.send_all("after"));
    ASSERT_TRUE(later_.wait_for(1));
    EXPECT_EQ(rooms_.load(), c.closed_first ? 0 : 1);
    finish();
}

INSTANTIATE_TEST_SUITE_P(Sessions, RoomSignal,
                         ::testing::Values(RoomCase{"ClosedFirst", true},
                                           RoomCase{"LeftOpen", false}),
                         [](const ::testing::TestParamInfo<RoomCase> &info) {
                             return std::string(info.param.what);
                         });

// Linux reports a reset to one call only. Here a reply's send takes it, while the poll thread is
// held in an accept callback, so that the read which follows finds just the end of the stream;
// an item of the session is still undelivered. The session must still end as a reset one does:
// gone once its closed callback has returned, and counted as a reset. Taken for a client that
// finished, it stayed listed (CloseSession found it) until its items were delivered.
TEST_F(EndingSessions, AResetThatAReplyFoundFirstEndsTheSessionAsAReset) {
    VELMOR_NEEDS_DISPATCHER_THREAD();
    // Wine, too, reports the reset once, and Winsock 1.1 cannot ask whether the connection
    // is closed.
    if (on_windows()) GTEST_SKIP() << "Winsock 1.1 cannot tell a reset from the end it leaves";
    hooks.on_data = [this](Connection *item) {
        id_.store(item->GetId());
        ++blocking_;
        release_.wait();
        return 0;
    };
    hooks.on_accept = [this](Connection *) {
        // The first client is let in at once; the second holds the poll thread.
        if (accepting_.fetch_add(1) == 1) let_in_.wait();
        return 1;
    };
    hooks.on_closed = [this](Connection *) { ++closed_; };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true, true);
    ASSERT_NE(port, 0);
    client_ = connect_to(port);
    ASSERT_TRUE(client_.send_all("x"));
    ASSERT_TRUE(wait_until([&] { return blocking_.load() == 1; }));
    Connection *session = service_->FirstSession();
    ASSERT_NE(session, nullptr);
    const uint32_t id = id_.load();
    ASSERT_EQ(session->GetId(), id);

    RawSocket holder = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return accepting_.load() == 2; }));
    client_.abort();
    // The poll thread cannot end the session meanwhile: it lives, and Post may be called.
    EXPECT_TRUE(wait_until([&] { return session->Post("r", 1) == -1; }))
        << "a send to the reset client never failed";
    let_in_.open();

    ASSERT_TRUE(wait_until([&] { return closed_.load() == 1; }));
    EXPECT_EQ(service_->CloseSession(id), -1) << "the reset session is still listed";
    VelmorCounters counters;
    EXPECT_TRUE(wait_until([&] {
        std::memset(&counters, 0, sizeof counters);
        counters.size = sizeof counters;
        return service_->GetCounters(&counters) == 0 &&
               counters.ended_by_client + counters.ended_by_reset +
                       counters.ended_by_close_session ==
                   1;
    }));
    EXPECT_EQ(counters.ended_by_reset, 1u);
    EXPECT_EQ(counters.ended_by_client, 0u);
    EXPECT_EQ(counters.ended_by_close_session, 0u);
    release_.open();
    finish();
    EXPECT_EQ(closed_.load(), 1);
}

}  // namespace
}  // namespace velmor::test
