// The receiver thread of a client stream connection, through its callbacks.
#include "support/receiver_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace velmor::test {
namespace {

using Receiver = ReceiverClients;

TEST_F(Receiver, DeliversEachBlockWithATrailingZero) {
    RawSocket peer;
    Connection *connection = open(&peer);
    ASSERT_TRUE(peer.send_all("hello"));
    ASSERT_TRUE(wait_until([&] { return bytes_seen() == "hello"; }));
    EXPECT_TRUE(record_.every_block_terminated.load());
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
    EXPECT_GE(record_.blocks.load(), 3);
    EXPECT_LE(record_.largest_block.load(), 4096);
    EXPECT_TRUE(record_.every_block_terminated.load());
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
    EXPECT_NE(record_.socket_at_close.load(), VELMOR_NO_SOCKET);
    EXPECT_TRUE(wait_until([&] { return connection->GetSocket() == VELMOR_NO_SOCKET; }));
    EXPECT_EQ(connection->Send("x", 1), -1);
    const int64_t start = platform::monotonic_us();
    CloseConnection(connection);
    EXPECT_LT(elapsed_ms_since(start), 500);
    // The receiver thread is joined: a second close callback would have come by now.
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
    std::string sent;
    for (int i = 0; i < 20; ++i) {
        char message[5];
        std::snprintf(message, sizeof message, "m%03d", i);
        ASSERT_EQ(connection->Send(message, 4), 4);
        sent += message;
    }
    ASSERT_TRUE(wait_until([&] { return bytes_seen().size() == sent.size(); }));
    EXPECT_EQ(bytes_seen(), sent);
    echo.join();
    CloseConnection(connection);
}

// A datagram connection has no receiver thread, whatever callbacks it was opened with: what
// comes is read with Receive.
TEST_F(Receiver, DatagramConnectionNeverCallsItsReceiveCallback) {
    uint16_t port = 0;
    RawSocket other_end = bound_datagram_socket(&port);
    ASSERT_TRUE(other_end.valid());
    const int threads_before = thread_count();
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, port, CONNECTION_DATAGRAM, &record_block, &record_close,
                             &connection),
              0);
    if (threads_before >= 0) {
        EXPECT_EQ(thread_count(), threads_before) << "a receiver thread was started";
    }
    ASSERT_EQ(connection->SendDatagram("hello", 5), 5);
    EXPECT_EQ(other_end.receive(2000), "hello");
    const uint16_t endpoint_port = local_port(connection->GetSocket());
    ASSERT_NE(endpoint_port, 0);
    ASSERT_EQ(send_datagram(other_end, endpoint_port, "answer"), 6);
    char buffer[16];
    int32_t size = sizeof buffer;
    timeval timeout = milliseconds(2000);
    ASSERT_EQ(connection->Receive(buffer, &size, &timeout), 0);  // it came, to Receive
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "answer");
    EXPECT_EQ(record_.blocks.load(), 0);
    CloseConnection(connection);
    EXPECT_EQ(record_.blocks.load(), 0);
    EXPECT_EQ(record_.closes.load(), 0);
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
