// Handle numbers freed and handed out again while the library still looks at the old one:
// a session closed during the poll thread's wait whose number goes to a client admitted in
// the same cycle, and sends racing the receiver thread's close of a failed connection.
#include "reliability.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

class SessionReuse : public HookedServices<> {
protected:
    void SetUp() override {
        HookedServices::SetUp();
        hooks.on_data = [this](Connection *item) {
            streams_.append(item->GetId(), item->GetData(), item->GetDataLength());
            return 0;
        };
        // What is known of a session is taken here, on the poll thread: from the test's own
        // thread a session may only be compared, since it can end at any moment.
        hooks.on_accept = [this](Connection *session) {
            last_id_.store(session->GetId());
            last_socket_.store(session->GetSocket());
            last_session_.store(session);
            admitted_.fetch_add(1);
            return 1;
        };
        hooks.on_closed = [this](Connection *session) { closed_.add(session->GetId()); };
    }

    // Waits until `count` sessions were admitted and the last one heads the list.
    bool admitted(int count) {
        return wait_until([&] {
            return admitted_.load() >= count && service_->FirstSession() == last_session_.load();
        });
    }

    StreamsById streams_;
    IdCounts closed_;
    std::atomic<int> admitted_{0};
    std::atomic<uint32_t> last_id_{0};
    std::atomic<velmor_socket> last_socket_{VELMOR_NO_SOCKET};
    std::atomic<Connection *> last_session_{nullptr};
};

// The race left to chance, on every platform: the old session is closed during the wait while
// the new client arrives, in one order or the other, and the new one often gets the freed
// number. (handle_reuse_linux_test.cpp forces the same cycle on Linux.)
TEST_F(SessionReuse, ClientAdmittedWithAJustFreedNumberStaysAndGetsItsFirstMessage) {
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true, true);
    ASSERT_NE(port, 0);
    constexpr int kRounds = 60;
    int same_number = 0;
    for (int round = 0; round < kRounds; ++round) {
        RawSocket old_client = connect_to(port);
        ASSERT_TRUE(admitted(2 * round + 1)) << round;
        const uint32_t old_id = last_id_.load();
        const velmor_socket old_number = last_socket_.load();
        platform::sleep_ms(3);  // the poll thread waits on the old session's socket now

        RawSocket new_client;
        if (round % 2 == 0) {
            new_client = connect_to(port);
            ASSERT_EQ(service_->CloseSession(old_id), 0) << round;
        } else {
            ASSERT_EQ(service_->CloseSession(old_id), 0) << round;
            new_client = connect_to(port);
        }
        ASSERT_TRUE(new_client.valid()) << round;
        ASSERT_TRUE(admitted(2 * round + 2)) << round;
        const uint32_t new_id = last_id_.load();
        if (last_socket_.load() == old_number) ++same_number;

        // Not taken for a closed connection: the session stays and reads its first message.
        const std::string message = "first message " + std::to_string(round);
        ASSERT_TRUE(new_client.send_all(message)) << round;
        EXPECT_TRUE(wait_until([&] { return streams_.of(new_id) == message; })) << round;
        EXPECT_EQ(closed_.count(new_id), 0) << round;
        bool new_client_closed = false;
        EXPECT_EQ(new_client.receive(20, 64, &new_client_closed), "") << round;
        EXPECT_FALSE(new_client_closed) << round;
        EXPECT_TRUE(old_client.sees_close(kHangBoundMs)) << round;
        EXPECT_EQ(closed_.count(old_id), 0) << round;  // CloseSession calls no closed callback

        new_client.reset();
        ASSERT_TRUE(wait_until([&] { return closed_.count(new_id) == 1; })) << round;
    }
    std::printf("the new session got the freed handle number in %d of %d rounds\n", same_number,
                kRounds);
    FinishService(service_);
    service_ = nullptr;
    // The point of the test: where the platform never handed the number out again, the race
    // was not run, and the test says so instead of passing.
    if (same_number == 0) GTEST_SKIP() << "the freed handle number was never reused: not exercised";
}

// The client callbacks are plain functions: they report through these.
std::atomic<int> peer_gone_calls{0};
void ignore_block(Connection *) {}
void count_peer_gone(Connection *) { peer_gone_calls.fetch_add(1); }

TEST(ReceiverReuse, SendsRacingTheReceiversCloseNeverReachALaterConnection) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    TcpListener old_side;
    TcpListener later_side;
    constexpr int kRounds = 30;
    constexpr int kLaterPerRound = 6;
    int later_connections = 0;
    long sends_after_the_end = 0;
    for (int round = 0; round < kRounds; ++round) {
        peer_gone_calls.store(0);
        Connection *old = nullptr;
        ASSERT_EQ(OpenConnection(kLoopback, old_side.port(), CONNECTION_STREAM, &ignore_block,
                                 &count_peer_gone, &old),
                  0) << round;
        RawSocket old_peer = old_side.accept();
        ASSERT_TRUE(old_peer.valid()) << round;

        std::atomic<bool> stop{false};
        std::atomic<int> sent_ok{0};
        std::atomic<long> tried_after_end{0};
        Background sender([&] {
            // Bounded: the loop also ends on its own after a few seconds.
            const int64_t start = platform::monotonic_us();
            while (!stop.load() && elapsed_ms_since(start) < 5000) {
                const bool ended = peer_gone_calls.load() > 0;
                if (old->Send("OLD!", 4) == 4) sent_ok.fetch_add(1);
                if (ended) tried_after_end.fetch_add(1);
            }
        });
        ASSERT_TRUE(wait_until([&] { return sent_ok.load() > 0; })) << round;
        old_peer.reset();  // the receiver thread now meets the close and ends the connection

        // New sockets, opened while the receiver retires the old one and the sender goes on:
        // through the library and raw, each a candidate for the old number.
        std::vector<Connection *> later_clients;
        std::vector<RawSocket> later_raw;
        std::vector<RawSocket> later_peers;
        for (int i = 0; i < kLaterPerRound; ++i) {
            if (i % 2 == 0) {
                Connection *client = nullptr;
                ASSERT_EQ(OpenConnection(kLoopback, later_side.port(), CONNECTION_STREAM, nullptr,
                                         nullptr, &client),
                          0) << round;
                later_clients.push_back(client);
            } else {
                later_raw.push_back(connect_to(later_side.port()));
                ASSERT_TRUE(later_raw.back().valid()) << round;
            }
            later_peers.push_back(later_side.accept());
            ASSERT_TRUE(later_peers.back().valid()) << round;
        }
        EXPECT_TRUE(wait_until([&] { return peer_gone_calls.load() == 1; })) << round;
        // The sender goes on trying on the ended connection: wait until it has, however long
        // a loaded machine takes to schedule it.
        EXPECT_TRUE(wait_until([&] { return tried_after_end.load() > 0; })) << round;
        stop.store(true);
        sender.join();
        sends_after_the_end += tried_after_end.load();
        EXPECT_EQ(old->Send("OLD!", 4), -1) << round;

        // None of the later connections carries anything: every byte they got would be one of
        // the old connection's.
        for (const RawSocket &peer : later_peers) EXPECT_EQ(peer.receive(10), "") << round;
        later_connections += static_cast<int>(later_peers.size());
        for (Connection *client : later_clients) CloseConnection(client);
        CloseConnection(old);
        EXPECT_EQ(peer_gone_calls.load(), 1) << round;
    }
    std::printf("%d later connections, %ld sends tried on ended connections meanwhile\n",
                later_connections, sends_after_the_end);
}

}  // namespace
}  // namespace velmor::test
