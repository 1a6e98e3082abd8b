// Client calls whose failing platform call is provoked through the library's internal seam:
// a request that cannot go whole is a failed Transact that reads nothing, whatever the reply
// already waiting; a connection closed from its callback sends nothing more even where its
// shutdown failed.
#include "platform/seam.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace velmor::test {
namespace {

TEST(ClientTransactSeam, ASendThatFailsLeavesTheReplyUnread) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    TcpListener listener;
    RawSocket peer;
    Connection *connection = connect_client(listener, &peer);
    ASSERT_NE(connection, nullptr);
    // A reply is there before the request goes: a Transact that went on to read would take it.
    ASSERT_TRUE(peer.send_all("reply"));
    platform::sleep_ms(50);

    char buffer[64];
    int32_t size = sizeof buffer;
    timeval timeout = milliseconds(2000);
    seam::fail_once(seam::Point::Send);
    EXPECT_EQ(connection->Transact("request", 7, buffer, &size, &timeout), -1);
    seam::reset();
    EXPECT_EQ(size, 0);
    EXPECT_EQ(velmor_timed_out(), 0);
    EXPECT_EQ(velmor_peer_closed(), 0);

    size = sizeof buffer;
    ASSERT_EQ(connection->Receive(buffer, &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "reply");
    CloseConnection(connection);
}

std::atomic<int32_t> send_after_close{0};
Latch closed_inside;

void close_with_failing_shutdown(Connection *connection) {
    seam::fail_once(seam::Point::Shutdown);
    CloseConnection(connection);
    seam::reset();
    send_after_close.store(connection->Send("late", 4));
    closed_inside.open();
}

TEST(ClientCloseSeam, ASendAfterCloseFromTheCallbackFailsWhenTheShutdownDidNot) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    TcpListener listener;
    RawSocket peer;
    Connection *connection =
        connect_client(listener, &peer, &close_with_failing_shutdown, nullptr);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(peer.send_all("first"));
    ASSERT_TRUE(closed_inside.wait()) << "CloseConnection from the callback hung";
    EXPECT_EQ(send_after_close.load(), -1);
    // The socket is closed once the callback is over: the peer sees its end, without "late".
    bool closed = false;
    EXPECT_EQ(peer.receive_until_close(kHangBoundMs, &closed), "");
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace velmor::test
