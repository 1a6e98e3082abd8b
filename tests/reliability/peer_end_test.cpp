// Clients that close their sending side or reset, as a server meets them: a half-closed client
// gets its whole reply, a reset ends its session at once with one closed callback, and the
// other sessions go on. Each prints what it measured as a "[figure]" line.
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

// ---- half-closes and resets -----------------------------------------------------------------

constexpr int kReplyDelayMs = 20;

struct HalfCloseCase {
    const char *what;
    std::size_t size;
};

// A client that sends its request and then closes its sending side (as a pipe into a network
// tool does) must get the whole echo and then the end of the stream, every time; the session
// then ends with one closed callback.
TEST_F(Misbehaving, HalfClosingClientsGetTheWholeReplyAndThenTheClose) {
    const HalfCloseCase cases[] = {
        {"one byte", 1},
        {"a few KB", 6000},
    };
    constexpr int kRounds = 20;
    std::atomic<int> short_sends{0};
    hooks.on_data = [&](Connection *item) {
        // The reply takes a moment, as real replies do: by the time it is sent, the service has
        // read the end of the client's stream.
        platform::sleep_ms(kReplyDelayMs);
        const int32_t sent = echo_item(item);
        if (sent != item->GetDataLength()) short_sends.fetch_add(1);
        return 0;
    };
    AtScopeEnd finished_first([this] { finish(); });
    for (const HalfCloseCase &c : cases) {
        ASSERT_TRUE(begin(SERVICE_STREAM)) << c.what;
        const std::string request = c.size == 1 ? std::string("x") : pattern(0, c.size);
        int whole = 0;
        std::string first_failure;
        std::vector<uint32_t> ids;
        for (int round = 0; round < kRounds; ++round) {
            RawSocket client;
            const uint32_t id = admit(&client);
            ASSERT_NE(id, 0u) << c.what << ", round " << round;
            ids.push_back(id);
            ASSERT_TRUE(client.send_all(request)) << c.what;
            platform::shutdown_send(client.get());
            bool closed = false;
            const std::string reply = client.receive_until_close(kHangBoundMs, &closed);
            if (reply == request && closed) {
                ++whole;
            } else if (first_failure.empty()) {
                first_failure = "round " + std::to_string(round) + " got " +
                                std::to_string(reply.size()) + " of " +
                                std::to_string(request.size()) + " bytes" +
                                (closed ? ", then the close" : " and no close");
            }
        }
        EXPECT_TRUE(wait_until([&] {
            for (uint32_t id : ids)
                if (closed_.count(id) != 1) return false;
            return true;
        }, 2000)) << c.what << ": a session without its closed callback";
        // Finished, so that no closed callback can still come: each session had exactly one.
        finish();
        for (uint32_t id : ids) EXPECT_EQ(closed_.count(id), 1) << c.what << ", session " << id;
        std::printf("[figure] half-close, %s: %d of %d clients got the whole reply and the "
                    "close\n", c.what, whole, kRounds);
        EXPECT_EQ(whole, kRounds) << c.what << ", first failure: " << first_failure;
    }
    EXPECT_EQ(short_sends.load(), 0);
}

enum class Reset { WithAnUnreadReply, RightAfterTheRequest, AfterAHalfClose };

struct ResetCase {
    const char *what;
    Reset reset;
};

// A reset ends the session at once, whether or not replies are still owed to it, with exactly
// one closed callback, and other sessions go on.
TEST_F(Misbehaving, ResettingClientsEndTheirSessionPromptlyWithOneClosedCallback) {
    const ResetCase cases[] = {
        {"close with an unread reply", Reset::WithAnUnreadReply},
        {"abortive close right after the request", Reset::RightAfterTheRequest},
        {"abortive close after a half-close", Reset::AfterAHalfClose},
    };
    constexpr int kRounds = 5;
    hooks.on_data = [](Connection *item) {
        echo_item(item);
        return 0;
    };
    ASSERT_TRUE(begin(SERVICE_STREAM));
    RawSocket bystander;
    const uint32_t bystander_id = admit(&bystander);
    ASSERT_NE(bystander_id, 0u);
    for (const ResetCase &c : cases) {
        int64_t slowest_ms = 0;
        for (int round = 0; round < kRounds; ++round) {
            RawSocket client;
            const uint32_t id = admit(&client);
            ASSERT_NE(id, 0u) << c.what;
            ASSERT_TRUE(client.send_all("ping")) << c.what;
            switch (c.reset) {
                case Reset::WithAnUnreadReply:
                    // Unread bytes make the close a reset.
                    ASSERT_TRUE(wait_until([&] {
                        timeval none = {0, 0};
                        return platform::wait_readable(client.get(), &none);
                    })) << c.what;
                    break;
                case Reset::RightAfterTheRequest:
                    ASSERT_TRUE(make_close_abortive(client.get())) << c.what;
                    break;
                case Reset::AfterAHalfClose:
                    platform::shutdown_send(client.get());
                    ASSERT_TRUE(make_close_abortive(client.get())) << c.what;
                    break;
            }
            const int64_t start = platform::monotonic_us();
            client.reset();
            EXPECT_TRUE(wait_until([&] { return closed_.count(id) >= 1; }))
                << c.what << ", round " << round << ": the session outlived the reset";
            slowest_ms = std::max(slowest_ms, elapsed_ms_since(start));
            // The bystander's round trip takes the poll thread through more cycles: a second
            // closed callback for the ended session would have come in them.
            ASSERT_TRUE(bystander.send_all("still here")) << c.what;
            EXPECT_EQ(bystander.receive_exactly(10, kHangBoundMs), "still here") << c.what;
            EXPECT_EQ(closed_.count(id), 1) << c.what << ", round " << round;
        }
        std::printf("[figure] reset, %s: the session ended within %lld ms\n", c.what,
                    static_cast<long long>(slowest_ms));
    }
    EXPECT_EQ(closed_.count(bystander_id), 0);
}

enum class PeerFault { ResetWithUnreadBytes, UrgentByte };

struct PeerFaultCase {
    const char *what;
    PeerFault fault;
};

TEST_F(ServiceFaults, PeerFaultMidStreamEndsOnlyItsOwnSession) {
    const PeerFaultCase cases[] = {
        {"reset with unread bytes", PeerFault::ResetWithUnreadBytes},
        {"urgent byte", PeerFault::UrgentByte},
    };
    begin(SERVICE_STREAM);
    RawSocket bystander;
    const uint32_t bystander_id = admit(&bystander);
    for (const PeerFaultCase &c : cases) {
        late_sends_.store(0);
        late_sends_that_went_out_.store(0);
        RawSocket victim;
        const uint32_t victim_id = admit(&victim);
        // The first block is echoed, and its echo left unread (so that a close is a reset).
        const std::string first = pattern(0, 1024);
        ASSERT_TRUE(victim.send_all(first)) << c.what;
        ASSERT_TRUE(wait_until([&] {
            timeval none = {0, 0};
            return platform::wait_readable(victim.get(), &none);
        })) << c.what;
        // The second is read before the fault, and its item held in the data callback until
        // the fault has ended the session: its echo then goes to a dead connection.
        holding_.store(false);
        held_id_.store(victim_id);
        const std::string second = pattern(first.size(), 1024);
        ASSERT_TRUE(victim.send_all(second)) << c.what;
        ASSERT_TRUE(wait_until([&] { return holding_.load(); })) << c.what;
        if (c.fault == PeerFault::ResetWithUnreadBytes) {
            ASSERT_TRUE(reset_with_unread_bytes(victim)) << c.what;
        } else {
            ASSERT_EQ(send_urgent(victim.get(), "!", 1), 1) << c.what;
        }
        ASSERT_TRUE(wait_until([&] { return closed_.count(victim_id) == 1; })) << c.what;
        expect_echo(bystander, "during");  // served behind the victim's held item
        if (victim.valid()) {
            EXPECT_TRUE(victim.sees_close(kHangBoundMs)) << c.what;
        }
        // Every item read before the fault is still delivered, in order; the echoes sent
        // after the session ended fail instead of raising a signal or reaching anyone.
        ASSERT_TRUE(wait_until([&] { return late_sends_.load() > 0; })) << c.what;
        held_id_.store(0);
        // The bystander's echo comes after every item of the victim read before it: all their
        // echoes have been tried by then.
        expect_echo(bystander, "after");
        EXPECT_EQ(late_sends_that_went_out_.load(), 0) << c.what;
        EXPECT_EQ(streams_.of(victim_id), first + second) << c.what;
        EXPECT_EQ(service_->CloseSession(victim_id), -1) << c.what;  // already gone
        EXPECT_EQ(closed_.count(victim_id), 1) << c.what;
    }
    EXPECT_EQ(closed_.count(bystander_id), 0);
    EXPECT_EQ(service_->IsRunning(), 1);
    finish();
}

struct ShutCase {
    const char *what;
    int32_t mode;
    const char *sent;
};

TEST_F(ServiceFaults, ClientThatShutsItsSendingSideEndsItsSession) {
    const ShutCase cases[] = {
        {"stream, last block before the end", SERVICE_STREAM, "last words"},
        {"stream, nothing before the end", SERVICE_STREAM, ""},
        {"single read, request before the end", SERVICE_STREAM_ONCE, "request"},
    };
    for (const ShutCase &c : cases) {
        begin(c.mode);
        RawSocket client;
        const uint32_t id = admit(&client);
        const std::string sent = c.sent;
        if (!sent.empty()) {
            ASSERT_TRUE(client.send_all(sent)) << c.what;
        }
        platform::shutdown_send(client.get());
        bool closed = false;
        const std::string reply = client.receive_until_close(kHangBoundMs, &closed);
        EXPECT_TRUE(closed) << c.what;
        EXPECT_TRUE(wait_until([&] { return streams_.of(id) == sent; })) << c.what;
        if (c.mode == SERVICE_STREAM) {
            // The end of its stream ends the session, through the closed callback, once.
            EXPECT_TRUE(wait_until([&] { return closed_.count(id) == 1; })) << c.what;
        }
        // A client that closed its sending side still gets the whole reply, then the close.
        EXPECT_EQ(reply, sent) << c.what;
        EXPECT_EQ(service_->CloseSession(id), -1) << c.what;
        // Finished, its poll thread joined: a second closed callback would have come by now.
        finish();
        EXPECT_EQ(closed_.count(id), c.mode == SERVICE_STREAM ? 1 : 0) << c.what;
    }
}

}  // namespace
}  // namespace velmor::test
