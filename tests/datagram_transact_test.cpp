// A datagram Transact against strangers that keep writing to its port: each stranger's datagram
// is dropped, and none of them stretches the time-out.
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velmor::test {
namespace {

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
    const int64_t start = platform::monotonic_us();
    EXPECT_EQ(connection->Transact("ask", 3, buffer, &size, &timeout), -1);
    const int64_t took_ms = elapsed_ms_since(start);
    EXPECT_EQ(velmor_timed_out(), 1) << "code " << velmor_last_error();
    EXPECT_EQ(size, 0);
    stop.store(true);
    strangers.join();
    EXPECT_GE(written.load(), 3) << "the strangers hardly wrote";
    EXPECT_GE(took_ms, 450);
    EXPECT_LE(took_ms, 1000) << "the strangers' datagrams stretched the time-out";
    CloseConnection(connection);
}

}  // namespace
}  // namespace velmor::test
