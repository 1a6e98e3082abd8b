// A request that cannot go whole is a failed Transact that reads nothing, whatever the reply
// already waiting: the failing send is provoked through the library's internal seam.
#include "platform/seam.h"
#include "support/support.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmor::test
