// A datagram client's Transact against a peer that answers late, twice, or to eight threads at
// once, and against strangers that keep writing to its port: a call returns the reply to its
// own request, or fails in its time-out; never another request's reply, never a stranger's.
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

constexpr int32_t kBufferSize = 4096;

// A datagram client of the library aimed at `port` on loopback, or null.
Connection *open_datagram_client(uint16_t port) {
    Connection *connection = nullptr;
    const int32_t opened =
        OpenConnection(kLoopback, port, CONNECTION_DATAGRAM, nullptr, nullptr, &connection);
    return opened == 0 ? connection : nullptr;
}

struct Answer {
    int32_t result = -1;
    std::string reply;
};

Answer transact(Connection *client, const std::string &request, int timeout_ms) {
    char buffer[kBufferSize];
    int32_t size = kBufferSize;
    timeval timeout = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    Answer answer;
    answer.result = client->Transact(request.data(), static_cast<int32_t>(request.size()),
                                     buffer, &size, &timeout);
    answer.reply.assign(buffer, static_cast<std::size_t>(size));
    return answer;
}

// A Transact on a thread of its own, so that the test can play the peer meanwhile.
class TransactAside {
public:
    TransactAside(Connection *client, const std::string &request)
        : thread_([this, client, request] {
              answer_ = transact(client, request, 5000);
              done_.store(true);
          }) {}
    Answer answer() {
        EXPECT_TRUE(wait_until([&] { return done_.load(); }, 10000));
        thread_.join();
        return answer_;
    }

private:
    std::atomic<bool> done_{false};
    Answer answer_;
    Background thread_;  // last: it starts once the rest is made
};

void reply_to(const RawSocket &server, const platform::Sender &to, const std::string &bytes) {
    ASSERT_EQ(platform::send_to(server.get(), bytes.data(), static_cast<int32_t>(bytes.size()),
                                to.address, to.port),
              static_cast<int32_t>(bytes.size()));
}

// A plain datagram socket that plays the peer, and a client of the library aimed at it.
class DatagramPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(layer_.ok());
        uint16_t port = 0;
        server = bound_datagram_socket(&port);
        ASSERT_TRUE(server.valid());
        client = open_datagram_client(port);
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        if (client) CloseConnection(client);
    }

    SocketLayer layer_;
    RawSocket server;
    Connection *client = nullptr;
};

// The reply to a request whose Transact timed out comes while the next Transact waits: the
// next call gets its own reply, not the late one.
TEST_F(DatagramPeer, ALateReplyIsNeverTakenForTheNextRequests) {
    const Answer old_answer = transact(client, "OLD", 200);
    EXPECT_EQ(old_answer.result, -1);
    EXPECT_EQ(velmor_timed_out(), 1);
    platform::Sender old_sender;
    ASSERT_EQ(receive_datagram(server, 2000, &old_sender), "OLD");

    TransactAside asker(client, "NEW");
    platform::Sender new_sender;
    ASSERT_EQ(receive_datagram(server, 5000, &new_sender), "NEW");
    // The late reply goes where the old request came from, and only then the right one.
    reply_to(server, old_sender, "OLD");
    reply_to(server, new_sender, "NEW");
    const Answer new_answer = asker.answer();
    EXPECT_EQ(new_answer.result, 0);
    EXPECT_EQ(new_answer.reply, "NEW");
}

// A peer that answers one request twice: the second datagram, waiting when the next request
// goes, is no reply to it.
TEST_F(DatagramPeer, WhatWaitedBeforeTheRequestIsNoReplyToIt) {
    TransactAside first_asker(client, "A");
    platform::Sender sender;
    ASSERT_EQ(receive_datagram(server, 5000, &sender), "A");
    reply_to(server, sender, "A");
    reply_to(server, sender, "A again");
    EXPECT_EQ(first_asker.answer().reply, "A");
    // The second answer waits on the client's socket now.
    const timeval wait = {5, 0};
    ASSERT_TRUE(platform::wait_readable(client->GetSocket(), &wait));

    TransactAside second_asker(client, "B");
    ASSERT_EQ(receive_datagram(server, 5000, &sender), "B");
    reply_to(server, sender, "B");
    const Answer second = second_asker.answer();
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.reply, "B");
}

// An echo service that answers one request of each thread late (after its caller gave up, but
// before the next call's time-out), and eight threads calling Transact on one endpoint: each
// call that succeeds has its own request back.
constexpr int kTimeoutMs = 100;
int32_t echo_some_late(Connection *item) {
    const std::string request(item->GetData(), static_cast<std::size_t>(item->GetDataLength()));
    if (request.find(" call 50") != std::string::npos) platform::sleep_ms(kTimeoutMs * 3 / 2);
    item->SendDatagram(item->GetData(), item->GetDataLength());
    return 0;
}

TEST(DatagramTransact, EightThreadsOnOneEndpointEachGetTheirOwnReply) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    ASSERT_EQ(IP_OPEN(), 0);
    Service *service = nullptr;
    ASSERT_EQ(BeginService(SERVICE_DATAGRAM, 0, &echo_some_late, nullptr, nullptr, &service), 0);
    const auto port = static_cast<uint16_t>(service->GetOption(VELMOR_OPTION_PORT));
    Connection *client = open_datagram_client(port);
    ASSERT_NE(client, nullptr);

    constexpr int kThreads = 8;
    constexpr int kCalls = 100;
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    {
        std::vector<std::unique_ptr<Background>> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(std::make_unique<Background>([&, t] {
                for (int call = 0; call < kCalls; ++call) {
                    const std::string request =
                        "thread " + std::to_string(t) + " call " + std::to_string(call);
                    const Answer answer = transact(client, request, kTimeoutMs);
                    if (answer.result != 0) {
                        ++failed;
                    } else if (answer.reply == request) {
                        ++answered;
                    } else {
                        ++wrong;
                    }
                }
            }));
        }
    }
    EXPECT_EQ(wrong.load(), 0) << answered.load() << " answered, " << failed.load() << " failed";
    // The late ones fail; the rest are answered.
    EXPECT_GE(answered.load(), kThreads * kCalls / 2);
    CloseConnection(client);
    FinishService(service);
}

// A datagram Transact against strangers that keep writing to its port: each stranger's datagram
// is dropped, and none of them stretches the time-out.
TEST(DatagramTransact, StrangersWritingAllAlongDoNotStretchTheTimeOut) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    uint16_t destination_port = 0;
    RawSocket destination = bound_datagram_socket(&destination_port);  // it never answers
    RawSocket stranger = bound_datagram_socket();
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, destination_port, CONNECTION_DATAGRAM, nullptr, nullptr,
                             &connection),
              0);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    // From the request on, a stranger writes to the client's port every 100 ms, for 3 s at most.
    Background strangers([&] {
        platform::Sender client;
        if (receive_datagram(destination, 5000, &client).empty()) return;
        for (int i = 0; i < 30 && !stop.load(); ++i) {
            if (platform::send_to(stranger.get(), "stranger", 8, client.address, client.port) == 8)
                ++written;
            platform::sleep_ms(100);
        }
    });
    char buffer[64];
    int32_t size = sizeof buffer;
    timeval timeout = milliseconds(500);
    SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    EXPECT_EQ(connection->Transact("ask", 3, buffer, &size, &timeout), -1);
    const int64_t took_ms = elapsed_ms_since(start);
    EXPECT_EQ(velmor_timed_out(), 1) << "code " << velmor_last_error();
    EXPECT_EQ(size, 0);
    stop.store(true);
    strangers.join();
    EXPECT_GE(written.load(), 3) << "the strangers hardly wrote";
    EXPECT_GE(took_ms, 450);
    EXPECT_LE(took_ms, lateness.widen(1000))
        << "the strangers' datagrams stretched the time-out; wake-ups came up to "
        << lateness.worst_ms() << " ms late";
    CloseConnection(connection);
}

}  // namespace
}  // namespace velmor::test
