// Faults on live connections: a slow data callback under steady traffic, CloseSession racing
// the peer's own close, and CloseConnection while a receive callback runs. (Peers that reset,
// send urgent data or close their sending side are in peer_end_test.cpp, FinishService under
// full traffic in stop_test.cpp, and a client's peer ending in receiver_test.cpp.)
#include "reliability.h"
#include "support/receiver_fixture.h"
#include "service_faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

TEST_F(ServiceFaults, SlowDataCallbackLosesNothingAndKeepsEachSessionsOrder) {
    echo_.store(false);
    hooks.on_data = [this](Connection *item) {
        streams_.append(item->GetId(), item->GetData(), item->GetDataLength());
        platform::sleep_ms(2);
        return 0;
    };
    begin(SERVICE_STREAM);
    constexpr int kClients = 4;
    constexpr int kMessages = 400;
    std::vector<RawSocket> clients(kClients);
    std::vector<uint32_t> ids;
    std::vector<std::string> expected(kClients);
    for (int k = 0; k < kClients; ++k) {
        ids.push_back(admit(&clients[k]));
        for (int m = 0; m < kMessages; ++m)
            expected[k] += "c" + std::to_string(k) + "-" + std::to_string(m) + ";";
    }
    std::atomic<int> send_failures{0};
    {
        std::vector<std::unique_ptr<Background>> senders;
        for (int k = 0; k < kClients; ++k) {
            senders.push_back(std::make_unique<Background>([&, k] {
                for (int m = 0; m < kMessages; ++m) {
                    if (!clients[k].send_all("c" + std::to_string(k) + "-" + std::to_string(m) +
                                             ";")) {
                        send_failures.fetch_add(1);
                        return;
                    }
                    if (m % 20 == 19) platform::sleep_ms(1);
                }
            }));
        }
    }
    EXPECT_EQ(send_failures.load(), 0);
    std::size_t total = 0;
    for (const std::string &stream : expected) total += stream.size();
    ASSERT_TRUE(wait_until([&] { return streams_.total_bytes() >= total; }, 30000))
        << streams_.total_bytes() << " of " << total << " bytes delivered";
    for (int k = 0; k < kClients; ++k) {
        EXPECT_TRUE(streams_.of(ids[k]) == expected[k]) << "session of client " << k;
    }
    EXPECT_EQ(closed_.total(), 0);
    finish();
}

TEST_F(ServiceFaults, CloseSessionRacingThePeersCloseEndsTheSessionExactlyOnce) {
    echo_.store(false);
    begin(SERVICE_STREAM);
    constexpr int kRounds = 200;
    std::vector<uint32_t> ids;
    std::vector<int32_t> results;
    for (int round = 0; round < kRounds; ++round) {
        RawSocket client;
        const uint32_t id = admit(&client);
        // In the list (the one before it is gone): compared, never touched from this thread.
        ASSERT_TRUE(wait_until([&] { return service_->FirstSession() == last_session_.load(); }))
            << round;
        // Let the close and the CloseSession meet at slightly different moments each round.
        client.reset();
        const int64_t until = platform::monotonic_us() + round % 10 * 20;
        while (platform::monotonic_us() < until) {
        }
        ids.push_back(id);
        results.push_back(service_->CloseSession(id));
        // Whichever won, the session is gone before the next round.
        ASSERT_TRUE(wait_until([&] { return service_->FirstSession() == nullptr; }));
    }
    finish();  // its poll thread joined: a late closed callback would have come by now
    int closed_first = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int callbacks = closed_.count(ids[round]);
        if (results[round] == 0) {
            EXPECT_EQ(callbacks, 0) << "round " << round << ": CloseSession 0 and a callback";
        } else {
            EXPECT_EQ(results[round], -1);
            EXPECT_EQ(callbacks, 1) << "round " << round;
            ++closed_first;
        }
    }
    std::printf("CloseSession won %d of %d rounds, the peer's close %d\n",
                kRounds - closed_first, kRounds, closed_first);
}

using ClientFaults = ReceiverClients;

enum class PeerMeanwhile { KeepsSending, Closes, StaysQuiet };

struct CallbackCase {
    const char *what;
    PeerMeanwhile peer;
};

TEST_F(ClientFaults, CloseConnectionWaitsForTheReceiveCallbackUnderWay) {
    const CallbackCase cases[] = {
        {"peer keeps sending", PeerMeanwhile::KeepsSending},
        {"peer closes", PeerMeanwhile::Closes},
        {"peer stays quiet", PeerMeanwhile::StaysQuiet},
    };
    constexpr int kSleepMs = 400;
    for (const CallbackCase &c : cases) {
        ReceiverRecord fresh;
        fresh.sleep_in_first_block_ms = kSleepMs;
        record_callbacks_into(&fresh);
        RawSocket peer;
        Connection *connection = nullptr;
        ASSERT_EQ(OpenConnection(kLoopback, listener_.port(), CONNECTION_STREAM, &record_block,
                                 &record_close, &connection),
                  0) << c.what;
        peer = listener_.accept();
        ASSERT_TRUE(peer.valid()) << c.what;
        ASSERT_TRUE(peer.send_all("first")) << c.what;
        ASSERT_TRUE(fresh.in_first_block.wait()) << c.what;
        const int64_t entered = platform::monotonic_us();
        if (c.peer == PeerMeanwhile::KeepsSending) {
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(peer.send_all("more")) << c.what;
        } else if (c.peer == PeerMeanwhile::Closes) {
            peer.reset();
        }
        // From this thread, while the receiver thread sleeps inside the callback.
        const SchedulerLateness lateness;
        CloseConnection(connection);
        const int64_t waited = elapsed_ms_since(entered);
        EXPECT_TRUE(fresh.left_first_block.load()) << "returned before the callback ended" << c.what;
        EXPECT_GE(waited, kSleepMs - 100) << c.what;
        EXPECT_LT(waited, lateness.widen(kSleepMs + 1500))
            << c.what << ": CloseConnection waited on past the callback; wake-ups came up to "
            << lateness.worst_ms() << " ms late";
        EXPECT_EQ(fresh.blocks.load(), 1) << c.what;  // nothing more after the stop was asked for
        EXPECT_LE(fresh.closes.load(), 1) << c.what;
        if (peer.valid()) {
            EXPECT_TRUE(peer.sees_close(kHangBoundMs)) << c.what;
        }
        record_callbacks_into(&record_);
    }
}

}  // namespace
}  // namespace velmor::test
