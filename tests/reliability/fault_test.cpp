// Faults on live connections: peers that reset, send urgent data or close their sending side,
// a slow data callback under steady traffic, CloseSession racing the peer's own close,
// FinishService under full traffic, and CloseConnection while a receive callback runs.
#include "reliability.h"
#include "support/receiver_fixture.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

class ServiceFaults : public HookedServices<> {
protected:
    void SetUp() override {
        HookedServices::SetUp();
        hooks.on_data = [this](Connection *item) {
            const uint32_t id = item->GetId();
            streams_.append(id, item->GetData(), item->GetDataLength());
            if (slow_id_.load() == id) platform::sleep_ms(5);
            if (echo_.load() && item->GetData()) {
                const bool ended = closed_.count(id) > 0;
                const int32_t sent = echo_item(item);
                if (ended) {
                    late_sends_.fetch_add(1);
                    if (sent != -1) late_sends_that_went_out_.fetch_add(1);
                }
            }
            return 0;
        };
        hooks.on_accept = [this](Connection *session) {
            last_admitted_.store(session->GetId());
            last_session_.store(session);
            admitted_.fetch_add(1);
            return 1;
        };
        hooks.on_closed = [this](Connection *session) { closed_.add(session->GetId()); };
    }

    void begin(int32_t mode) {
        port_ = begin_service(mode, &service_, true, true);
        ASSERT_NE(port_, 0);
    }

    // Connects a raw client and waits for its admission: the session's id.
    uint32_t admit(RawSocket *client) {
        const int before = admitted_.load();
        *client = connect_to(port_);
        EXPECT_TRUE(client->valid());
        EXPECT_TRUE(wait_until([&] { return admitted_.load() > before; }));
        return last_admitted_.load();
    }

    // One echo round trip on a healthy session.
    void expect_echo(const RawSocket &client, const std::string &message) {
        ASSERT_TRUE(client.send_all(message));
        EXPECT_EQ(client.receive_exactly(message.size(), 3000), message);
    }

    uint16_t port_ = 0;
    StreamsById streams_;
    IdCounts closed_;
    std::atomic<bool> echo_{true};
    std::atomic<uint32_t> slow_id_{0};
    std::atomic<int> admitted_{0};
    std::atomic<uint32_t> last_admitted_{0};
    std::atomic<Connection *> last_session_{nullptr};
    std::atomic<int> late_sends_{0};
    std::atomic<int> late_sends_that_went_out_{0};
};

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
        // The victim's items are slow to deliver, so some are still queued when the fault
        // ends its session; their echoes then go to a dead connection.
        slow_id_.store(victim_id);
        const std::string bulk = pattern(0, 64 * 1024);
        ASSERT_TRUE(victim.send_all(bulk)) << c.what;
        ASSERT_TRUE(wait_until([&] { return streams_.of(victim_id).size() >= 8192; })) << c.what;
        if (c.fault == PeerFault::ResetWithUnreadBytes) {
            // The echoes sit unread in its buffer.
            ASSERT_TRUE(reset_with_unread_bytes(victim)) << c.what;
        } else {
            ASSERT_EQ(send_urgent(victim.get(), "!", 1), 1) << c.what;
        }
        ASSERT_TRUE(wait_until([&] { return closed_.count(victim_id) == 1; }, 5000)) << c.what;
        expect_echo(bystander, "during");  // served behind the victim's last items
        if (victim.valid()) {
            EXPECT_TRUE(victim.sees_close(3000)) << c.what;
        }
        // Every item read before the fault is still delivered, in order; the echoes sent
        // after the session ended fail instead of raising a signal or reaching anyone.
        ASSERT_TRUE(wait_until([&] { return late_sends_.load() > 0; }, 3000)) << c.what;
        slow_id_.store(0);
        // The bystander's echo comes after every item of the victim read before it: all their
        // echoes have been tried by then.
        expect_echo(bystander, "after");
        EXPECT_EQ(late_sends_that_went_out_.load(), 0) << c.what;
        EXPECT_TRUE(is_prefix(streams_.of(victim_id), bulk)) << c.what;
        EXPECT_EQ(service_->CloseSession(victim_id), -1) << c.what;  // already gone
        EXPECT_EQ(closed_.count(victim_id), 1) << c.what;
    }
    EXPECT_EQ(closed_.count(bystander_id), 0);
    EXPECT_EQ(service_->IsRunning(), 1);
    finish();
}

struct HalfCloseCase {
    const char *what;
    int32_t mode;
    const char *sent;
};

TEST_F(ServiceFaults, ClientThatShutsItsSendingSideEndsItsSession) {
    const HalfCloseCase cases[] = {
        {"stream, last block before the end", SERVICE_STREAM, "last words"},
        {"stream, nothing before the end", SERVICE_STREAM, ""},
        {"single read, request before the end", SERVICE_STREAM_ONCE, "request"},
    };
    for (const HalfCloseCase &c : cases) {
        begin(c.mode);
        RawSocket client;
        const uint32_t id = admit(&client);
        const std::string sent = c.sent;
        if (!sent.empty()) {
            ASSERT_TRUE(client.send_all(sent)) << c.what;
        }
        platform::shutdown_send(client.get());
        bool closed = false;
        const std::string reply = client.receive_until_close(3000, &closed);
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

struct TrafficCase {
    const char *what;
    int32_t mode;
};

TEST_F(ServiceFaults, FinishServiceUnderFullTrafficIsPromptAndFinal) {
    const TrafficCase cases[] = {
        {"stream echo", SERVICE_STREAM},
        {"single read", SERVICE_STREAM_ONCE},
        {"datagram", SERVICE_DATAGRAM},
    };
    std::atomic<bool> finishing{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    std::atomic<int> calls_after_finish{0};
    hooks.on_data = [&](Connection *item) {
        if (finished.load()) calls_after_finish.fetch_add(1);
        calls.fetch_add(1);
        if (item->GetData() && item->GetId() != 0) echo_item(item);
        return 0;
    };
    constexpr int kClients = 6;
    constexpr int kBoundMs = 10000;
    for (const TrafficCase &c : cases) {
        finishing.store(false);
        finished.store(false);
        calls.store(0);
        begin(c.mode);
        std::atomic<bool> stop{false};
        std::atomic<int> failures_while_running{0};
        std::atomic<int> ran_out_of_time{0};
        {
            std::vector<std::unique_ptr<Background>> clients;
            for (int k = 0; k < kClients; ++k) {
                clients.push_back(std::make_unique<Background>([&, k] {
                    const int64_t start = platform::monotonic_us();
                    const std::string message = "traffic " + std::to_string(k);
                    auto failed = [&] {
                        if (!finishing.load()) failures_while_running.fetch_add(1);
                    };
                    RawSocket datagrams = c.mode == SERVICE_DATAGRAM ? bound_datagram_socket()
                                                                     : RawSocket();
                    RawSocket session = c.mode == SERVICE_STREAM ? connect_to(port_) : RawSocket();
                    while (!stop.load()) {
                        if (elapsed_ms_since(start) > kBoundMs) {
                            ran_out_of_time.fetch_add(1);
                            return;
                        }
                        if (c.mode == SERVICE_DATAGRAM) {
                            send_datagram(datagrams, port_, message);
                            platform::sleep_ms(1);
                        } else if (c.mode == SERVICE_STREAM) {
                            // Ends when the service closes the session.
                            if (!session.send_all(message) ||
                                session.receive_exactly(message.size(), 3000) != message)
                                return failed();
                        } else {
                            // Ends when the service no longer takes connections.
                            RawSocket once = connect_to(port_);
                            if (!once.valid()) return;
                            bool closed = false;
                            if (!once.send_all(message) ||
                                once.receive_until_close(3000, &closed) != message || !closed)
                                return failed();
                        }
                    }
                }));
            }
            ASSERT_TRUE(wait_until([&] { return calls.load() >= 300; }, 10000)) << c.what;
            const int64_t start = platform::monotonic_us();
            finishing.store(true);
            finish();
            const int64_t finish_ms = elapsed_ms_since(start);
            finished.store(true);
            EXPECT_LT(finish_ms, 2000) << c.what;
            platform::sleep_ms(100);
            stop.store(true);
        }
        EXPECT_EQ(calls_after_finish.load(), 0) << c.what;
        EXPECT_EQ(failures_while_running.load(), 0) << c.what;
        EXPECT_EQ(ran_out_of_time.load(), 0) << c.what;
    }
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
        CloseConnection(connection);
        const int64_t waited = elapsed_ms_since(entered);
        EXPECT_TRUE(fresh.left_first_block.load()) << "returned before the callback ended" << c.what;
        EXPECT_GE(waited, kSleepMs - 100) << c.what;
        EXPECT_LT(waited, kSleepMs + 1500) << c.what;
        EXPECT_EQ(fresh.blocks.load(), 1) << c.what;  // nothing more after the stop was asked for
        EXPECT_LE(fresh.closes.load(), 1) << c.what;
        if (peer.valid()) {
            EXPECT_TRUE(peer.sees_close(3000)) << c.what;
        }
        record_callbacks_into(&record_);
    }
}

}  // namespace
}  // namespace velmor::test
