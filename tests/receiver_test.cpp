// The receiver thread of a client stream connection, through its callbacks.
#include "support/receiver_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST_F(Receiver, CloseConnectionOnAnIdleConnectionIsPrompt) {
    RawSocket peer;
    Connection *connection = open(&peer);
    platform::sleep_ms(20);  // let the receiver settle into its wait
    SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    CloseConnection(connection);
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(500))
        << "CloseConnection waited; wake-ups came up to " << lateness.worst_ms() << " ms late";
    EXPECT_EQ(record_.closes.load(), 0);
    EXPECT_TRUE(peer.sees_close(kHangBoundMs));
}

enum class PeerEnd { Close, ResetWithUnreadBytes, UrgentByte, ShutSendingSide };

struct PeerEndCase {
    const char *what;
    PeerEnd end;
    std::size_t sent;  // what the peer sends before it ends
    bool with_close_callback;
};

// However the peer ends, the receiver calls the close callback once (while the socket is
// still there), the socket is closed after it and the thread ends; what came before an
// orderly end is all read, and CloseConnection afterwards is prompt and calls nothing more.
TEST_F(Receiver, PeerEndingCallsCloseOnceAndRetiresTheSocket) {
    const PeerEndCase cases[] = {
        {"closes after its last words", PeerEnd::Close, 10, true},
        {"resets with unread bytes mid-stream", PeerEnd::ResetWithUnreadBytes, 20000, true},
        {"sends an urgent byte mid-stream", PeerEnd::UrgentByte, 20000, true},
        {"sends an urgent byte alone", PeerEnd::UrgentByte, 0, true},
        {"shuts its sending side mid-stream", PeerEnd::ShutSendingSide, 20000, true},
        {"closes, without a close callback", PeerEnd::Close, 0, false},
    };
    for (const PeerEndCase &c : cases) {
        record_.closes.store(0);
        record_.socket_at_close.store(VELMOR_NO_SOCKET);
        {
            platform::LockGuard guard(record_.lock);
            record_.bytes.clear();
        }
        RawSocket peer;
        Connection *connection = open(&peer, c.with_close_callback ? &record_close : nullptr);
        ASSERT_NE(connection, nullptr) << c.what;
        const std::string stream = pattern(0, c.sent);
        ASSERT_TRUE(peer.send_all(stream)) << c.what;
        if (c.end != PeerEnd::Close) {
            ASSERT_EQ(connection->Send("unread", 6), 6) << c.what;  // the peer never reads this
        }
        ASSERT_TRUE(wait_until([&] { return bytes_seen().size() >= std::min<std::size_t>(c.sent, 4096); }))
            << c.what;
        switch (c.end) {
            case PeerEnd::Close: peer.reset(); break;
            case PeerEnd::ResetWithUnreadBytes:
                ASSERT_TRUE(reset_with_unread_bytes(peer)) << c.what;
                break;
            case PeerEnd::UrgentByte: ASSERT_EQ(send_urgent(peer.get(), "!", 1), 1) << c.what; break;
            case PeerEnd::ShutSendingSide: platform::shutdown_send(peer.get()); break;
        }
        const int closes = c.with_close_callback ? 1 : 0;
        if (closes == 1) {
            ASSERT_TRUE(wait_until([&] { return record_.closes.load() == 1; })) << c.what;
            // The socket is still there during the callback, and gone after it.
            EXPECT_NE(record_.socket_at_close.load(), VELMOR_NO_SOCKET) << c.what;
        }
        EXPECT_TRUE(wait_until([&] { return connection->GetSocket() == VELMOR_NO_SOCKET; })) << c.what;
        EXPECT_EQ(connection->Send("late", 4), -1) << c.what;
        if (peer.valid()) {
            EXPECT_TRUE(peer.sees_close(kHangBoundMs)) << c.what;
        }
        const std::string seen = bytes_seen();
        EXPECT_TRUE(is_prefix(seen, stream)) << c.what;
        // Before an orderly end every byte is read.
        if (c.end == PeerEnd::ShutSendingSide || c.end == PeerEnd::Close) {
            EXPECT_EQ(seen.size(), stream.size()) << c.what;
        }
        SchedulerLateness lateness;
        const int64_t start = platform::monotonic_us();
        CloseConnection(connection);
        EXPECT_LT(elapsed_ms_since(start), lateness.widen(1000))
            << c.what << ": CloseConnection waited; wake-ups came up to " << lateness.worst_ms()
            << " ms late";
        // The receiver thread is joined: a second close callback would have come by now.
        EXPECT_EQ(record_.closes.load(), closes) << c.what;
    }
}

TEST_F(Receiver, ApplicationSendsWhileTheReceiverReads) {
    RawSocket peer;
    Connection *connection = open(&peer);
    Background echo([&] {
        for (int i = 0; i < 20; ++i) {
            std::string got = peer.receive_exactly(4, kHangBoundMs);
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
        EXPECT_TRUE(threads_at_most(threads_before)) << "a receiver thread was started";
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
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }));
}

}  // namespace
}  // namespace velmor::test
