// The receiver thread of a client stream connection, through its callbacks.
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace velmor::test {
namespace {

// What the callbacks saw. Callbacks are plain functions, so they report to this one record,
// which every test starts afresh.
struct Seen {
    platform::Lock lock;
    std::string bytes;
    int blocks = 0;
    int largest_block = 0;
    bool every_block_terminated = true;
    std::atomic<int> closes{0};
    std::atomic<Connection *> receive_argument{nullptr};
    velmor_socket socket_at_close = VELMOR_NO_SOCKET;
};
Seen *seen = nullptr;

void on_receive(Connection *connection) {
    platform::LockGuard guard(seen->lock);
    const int32_t length = connection->GetDataLength();
    const char *data = connection->GetData();
    seen->bytes.append(data, static_cast<std::size_t>(length));
    seen->blocks += 1;
    if (length > seen->largest_block) seen->largest_block = length;
    if (data[length] != '\0') seen->every_block_terminated = false;
    seen->receive_argument.store(connection);
}

void on_close(Connection *connection) {
    seen->socket_at_close = connection->GetSocket();
    seen->closes.fetch_add(1);
}

class Receiver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(layer_.ok());
        seen = &record_;
    }
    void TearDown() override { seen = nullptr; }

    Connection *open(RawSocket *peer, ConnectionNotify close_callback = &on_close) {
        Connection *connection = connect_client(listener_, peer, &on_receive, close_callback);
        EXPECT_NE(connection, nullptr);
        EXPECT_TRUE(peer->valid());
        return connection;
    }

    std::string bytes_seen() {
        platform::LockGuard guard(record_.lock);
        return record_.bytes;
    }

    SocketLayer layer_;
    TcpListener listener_;
    Seen record_;
};

TEST_F(Receiver, DeliversEachBlockWithATrailingZero) {
    RawSocket peer;
    Connection *connection = open(&peer);
    ASSERT_TRUE(peer.send_all("hello"));
    ASSERT_TRUE(wait_until([&] { return bytes_seen() == "hello"; }));
    EXPECT_TRUE(record_.every_block_terminated);
    EXPECT_EQ(record_.receive_argument.load(), connection);
    CloseConnection(connection);
    EXPECT_EQ(record_.closes.load(), 0);  // a healthy connection ends without a close callback
}

TEST_F(Receiver, SplitsABurstIntoBlocksOfAtMost4096Bytes) {
    RawSocket peer;
    Connection *connection = open(&peer);
    std::string burst(3 * 4096 + 100, '\0');
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(peer.send_all(burst));
    ASSERT_TRUE(wait_until([&] { return bytes_seen().size() == burst.size(); }));
    EXPECT_EQ(bytes_seen(), burst);
    EXPECT_GE(record_.blocks, 3);
    EXPECT_LE(record_.largest_block, 4096);
    EXPECT_TRUE(record_.every_block_terminated);
    CloseConnection(connection);
}

TEST_F(Receiver, PeerCloseCallsCloseOnceAndEndsTheThread) {
    RawSocket peer;
    Connection *connection = open(&peer);
    ASSERT_TRUE(peer.send_all("last words"));
    ASSERT_TRUE(wait_until([&] { return bytes_seen() == "last words"; }));
    peer.reset();
    ASSERT_TRUE(wait_until([&] { return record_.closes.load() == 1; }));
    // The socket is still there during the callback, and gone after it.
    EXPECT_NE(record_.socket_at_close, VELMOR_NO_SOCKET);
    EXPECT_TRUE(wait_until([&] { return connection->GetSocket() == VELMOR_NO_SOCKET; }));
    EXPECT_EQ(connection->Send("x", 1), -1);
    platform::sleep_ms(50);
    EXPECT_EQ(record_.closes.load(), 1);
    const int64_t start = platform::monotonic_us();
    CloseConnection(connection);
    EXPECT_LT(elapsed_ms_since(start), 500);
    EXPECT_EQ(record_.closes.load(), 1);
}

TEST_F(Receiver, CloseConnectionOnAnIdleConnectionIsPrompt) {
    RawSocket peer;
    Connection *connection = open(&peer);
    platform::sleep_ms(20);  // let the receiver settle into its wait
    const int64_t start = platform::monotonic_us();
    CloseConnection(connection);
    EXPECT_LT(elapsed_ms_since(start), 500);
    EXPECT_EQ(record_.closes.load(), 0);
    EXPECT_TRUE(peer.sees_close(2000));
}

TEST_F(Receiver, UrgentDataEndsTheConnection) {
    RawSocket peer;
    Connection *connection = open(&peer);
    ASSERT_EQ(send_urgent(peer.get(), "!", 1), 1);
    ASSERT_TRUE(wait_until([&] { return record_.closes.load() == 1; }));
    EXPECT_TRUE(wait_until([&] { return connection->GetSocket() == VELMOR_NO_SOCKET; }));
    EXPECT_TRUE(peer.sees_close(2000));
    CloseConnection(connection);
    EXPECT_EQ(record_.closes.load(), 1);
}

TEST_F(Receiver, NullCloseCallbackStillClosesTheSocket) {
    RawSocket peer;
    Connection *connection = open(&peer, nullptr);
    peer.reset();
    EXPECT_TRUE(wait_until([&] { return connection->GetSocket() == VELMOR_NO_SOCKET; }));
    const int64_t start = platform::monotonic_us();
    CloseConnection(connection);
    EXPECT_LT(elapsed_ms_since(start), 500);
}

TEST_F(Receiver, ApplicationSendsWhileTheReceiverReads) {
    RawSocket peer;
    Connection *connection = open(&peer);
    Background echo([&] {
        for (int i = 0; i < 20; ++i) {
            std::string got = peer.receive_exactly(4, 5000);
            if (got.size() != 4 || !peer.send_all(got)) return;
        }
    });
    for (int i = 0; i < 20; ++i) {
        char message[5];
        std::snprintf(message, sizeof message, "m%03d", i);
        ASSERT_EQ(connection->Send(message, 4), 4);
    }
    ASSERT_TRUE(wait_until([&] { return bytes_seen().size() == 80; }));
    EXPECT_EQ(bytes_seen().substr(0, 8), "m000m001");
    echo.join();
    CloseConnection(connection);
}

TEST_F(Receiver, ManyConnectionsOpenAndCloseCleanly) {
    const int threads_before = thread_count();
    for (int round = 0; round < 20; ++round) {
        RawSocket peer;
        Connection *connection = open(&peer);
        ASSERT_TRUE(peer.send_all("r"));
        CloseConnection(connection);
    }
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, 2000));
}

}  // namespace
}  // namespace velmor::test
