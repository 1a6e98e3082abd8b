// Bad input through the public interface: negative and zero lengths and sizes, null buffers,
// huge host texts, unknown types and modes, ports with high bits, reads larger than anything
// that comes, and empty and maximal datagrams. Each gives -1 or its documented result.
#include "reliability.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

constexpr int32_t kLargestDatagram = 65507;  // 65535 less the IPv4 and UDP headers

// Whether anything is waiting on the socket within `ms`.
bool readable_within(const RawSocket &socket, int ms) {
    timeval timeout = milliseconds(ms);
    return platform::wait_readable(socket.get(), &timeout);
}

class BadInput : public HookedServices<> {
protected:
    // A stream connection to the listener, and its accepted other end.
    Connection *open_stream(RawSocket *peer) {
        Connection *connection = connect_client(listener_, peer);
        EXPECT_NE(connection, nullptr);
        EXPECT_TRUE(peer->valid());
        return connection;
    }

    TcpListener listener_;
};

struct SendCase {
    const char *what;
    const char *bytes;
    int32_t length;
    int32_t expected;
};

TEST_F(BadInput, SendRefusesNegativeLengthsAndNullBuffers) {
    const SendCase cases[] = {
        {"negative length", "abc", -1, -1},
        {"most negative length", "abc", INT32_MIN, -1},
        {"null buffer with a length", nullptr, 16, -1},
        {"zero length", "abc", 0, 0},
        {"null buffer, zero length", nullptr, 0, 0},
    };
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    ASSERT_NE(connection, nullptr);
    for (const SendCase &c : cases) {
        EXPECT_EQ(connection->Send(c.bytes, c.length), c.expected) << c.what;
        EXPECT_FALSE(readable_within(peer, 20)) << c.what << ": the peer got something";
    }
    // A refused send fails a Transact, which then reads nothing: with nothing waiting, and
    // with an answer waiting, which stays.
    char buffer[16];
    int32_t size = sizeof buffer;
    timeval zero = milliseconds(0);
    EXPECT_EQ(connection->Transact("secret", -1, buffer, &size, &zero), -1);
    EXPECT_EQ(size, 0);
    ASSERT_TRUE(peer.send_all("answer"));
    size = sizeof buffer;
    timeval timeout = milliseconds(2000);
    EXPECT_EQ(connection->Transact("x", -5, buffer, &size, &timeout), -1);
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(readable_within(peer, 20));
    size = sizeof buffer;
    EXPECT_EQ(connection->Receive(buffer, &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "answer");
    // The connection still works.
    EXPECT_EQ(connection->Send("fine", 4), 4);
    EXPECT_EQ(peer.receive_exactly(4, kHangBoundMs), "fine");
    CloseConnection(connection);
}

struct ReceiveCase {
    const char *what;
    bool null_buffer;
    bool null_size;
    int32_t size;
};

TEST_F(BadInput, ReceiveRefusesBadSizesAndLosesNothing) {
    const ReceiveCase cases[] = {
        {"negative size", false, false, -1},
        {"most negative size", false, false, INT32_MIN},
        {"zero size", false, false, 0},
        {"null size", false, true, 0},
        {"null buffer", true, false, 16},
    };
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(peer.send_all("pending"));
    platform::sleep_ms(50);  // the bytes are there for every case
    for (const ReceiveCase &c : cases) {
        char buffer[16];
        int32_t size = c.size;
        // Long, so that a refusal that came only after a wait shows against it on any machine.
        timeval timeout = milliseconds(20000);
        const int64_t start = platform::monotonic_us();
        EXPECT_EQ(connection->Receive(c.null_buffer ? nullptr : buffer, c.null_size ? nullptr : &size,
                                      &timeout),
                  -1)
            << c.what;
        if (!c.null_size) {
            EXPECT_EQ(size, 0) << c.what;
        }
        EXPECT_LT(elapsed_ms_since(start), 10000) << c.what << ": refused only after a wait";
    }
    // The refused reads took nothing: the bytes are all still there.
    char buffer[16];
    int32_t size = sizeof buffer;
    timeval timeout = milliseconds(2000);
    ASSERT_EQ(connection->Receive(buffer, &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "pending");
    CloseConnection(connection);
}

TEST_F(BadInput, ReceiveLargerThanAnythingThatComesReadsWhatIsThere) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    ASSERT_NE(connection, nullptr);
    const std::string sent = pattern(0, 100 * 1024);
    std::vector<char> buffer(1024 * 1024, 'Z');
    Background writer([&] { peer.send_all(sent); });
    std::string got;
    while (got.size() < sent.size()) {
        // Marked afresh each time: a shorter read leaves an earlier, longer one's bytes behind.
        std::fill(buffer.begin(), buffer.end(), 'Z');
        int32_t size = static_cast<int32_t>(buffer.size());
        timeval timeout = milliseconds(3000);
        ASSERT_EQ(connection->Receive(buffer.data(), &size, &timeout), 0) << got.size();
        ASSERT_GT(size, 0);
        ASSERT_LE(static_cast<std::size_t>(size), sent.size() - got.size());
        got.append(buffer.data(), static_cast<std::size_t>(size));
        EXPECT_EQ(buffer[static_cast<std::size_t>(size)], 'Z') << "written past the count";
    }
    writer.join();
    EXPECT_TRUE(got == sent);
    // Nothing more came; a wait for more ends with its time-out.
    int32_t size = static_cast<int32_t>(buffer.size());
    timeval timeout = milliseconds(100);
    EXPECT_EQ(connection->Receive(buffer.data(), &size, &timeout), -1);
    EXPECT_EQ(size, 0);
    CloseConnection(connection);
}

// A negative time-out is a failed wait, as Winsock's select makes it: -1 with nothing read,
// even with data waiting, and never a wait without limit.
TEST_F(BadInput, NegativeTimeOutsFailAtOnceAndReadNothing) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(peer.send_all("data"));
    platform::sleep_ms(50);  // arrived
    const timeval cases[] = {{-1, 0}, {0, -1}, {-5, -999999}};
    // If a negative time-out waited without limit, this late byte would end the wait.
    Background late([&] {
        platform::sleep_ms(3000);
        peer.send_all("late");
    });
    for (const timeval &value : cases) {
        char buffer[16];
        int32_t size = sizeof buffer;
        timeval timeout = value;
        SchedulerLateness lateness;
        const int64_t start = platform::monotonic_us();
        EXPECT_EQ(connection->Receive(buffer, &size, &timeout), -1)
            << value.tv_sec << " s " << value.tv_usec << " us";
        EXPECT_EQ(size, 0) << value.tv_sec << " s " << value.tv_usec << " us";
        EXPECT_LT(elapsed_ms_since(start), lateness.widen(1000))
            << value.tv_sec << " s " << value.tv_usec << ": waited; wake-ups came up to "
            << lateness.worst_ms() << " ms late";
        size = sizeof buffer;
        EXPECT_EQ(connection->Transact("", 0, buffer, &size, &timeout), -1);
        EXPECT_EQ(size, 0);
    }
    char buffer[16];
    int32_t size = sizeof buffer;
    timeval timeout = milliseconds(2000);
    ASSERT_EQ(connection->Receive(buffer, &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "data");
    late.join();
    CloseConnection(connection);
}

TEST_F(BadInput, HostTextsThatNameNothingOrAreHuge) {
    const std::string huge(100 * 1024, 'a');
    // Dotted text, then a space and a huge tail: whatever the parser makes of it, the peer
    // text the connection keeps is at most 255 characters.
    const std::string huge_tail = std::string("127.0.0.1 ") + huge;
    Connection *const untouched = reinterpret_cast<Connection *>(0x1234);
    Connection *connection = untouched;
    EXPECT_EQ(OpenConnection(huge.c_str(), listener_.port(), CONNECTION_STREAM, nullptr, nullptr,
                             &connection),
              -1);
    EXPECT_EQ(connection, untouched);
    // The dotted text ends at the space: the address is 127.0.0.1, and the connection keeps
    // the first 255 characters of the text as its peer text.
    EXPECT_EQ(resolve_addr(huge_tail.c_str()), resolve_addr("127.0.0.1"));
    ASSERT_EQ(OpenConnection(huge_tail.c_str(), listener_.port(), CONNECTION_STREAM, nullptr,
                             nullptr, &connection),
              0);
    RawSocket peer = listener_.accept();
    EXPECT_TRUE(peer.valid());
    EXPECT_EQ(std::string(connection->GetPeerName()), huge_tail.substr(0, 255));
    CloseConnection(connection);

    // A datagram endpoint has no connect to fail, but no destination is no endpoint either.
    connection = untouched;
    EXPECT_EQ(OpenConnection(huge.c_str(), 9, CONNECTION_DATAGRAM, nullptr, nullptr, &connection),
              -1);
    EXPECT_EQ(velmor_name_not_found(), 1);
    EXPECT_EQ(connection, untouched);
}

TEST_F(BadInput, PortsWithHighBitsUseTheLow16BitsOrFail) {
    const uint16_t port = listener_.port();
    const int32_t high_ports[] = {port | 0x10000, port | 0x7FFF0000, port - 0x10000,
                                  static_cast<int32_t>(port | 0x80000000u)};
    for (int32_t high : high_ports) {
        Connection *connection = nullptr;
        ASSERT_EQ(OpenConnection(kLoopback, high, CONNECTION_STREAM, nullptr, nullptr, &connection),
                  0)
            << high;
        EXPECT_TRUE(listener_.accept(2000).valid()) << high << " reached another port";
        CloseConnection(connection);
    }
    // A client port of 0 names no listener.
    Connection *connection = nullptr;
    EXPECT_EQ(OpenConnection(kLoopback, 0, CONNECTION_STREAM, nullptr, nullptr, &connection), -1);

    // A service given a port with high bits listens on its low 16 bits, or fails.
    hooks.on_data = [](Connection *item) {
        echo_item(item);
        return 0;
    };
    for (int32_t high_bits : {0x10000, 0x7FFF0000, -0x10000}) {
        const uint16_t free = free_port();
        ASSERT_EQ(IP_OPEN(), 0);
        Service *service = nullptr;
        ASSERT_EQ(BeginService(SERVICE_STREAM, free + high_bits, &hook_data, nullptr, nullptr,
                               &service),
                  0)
            << high_bits;
        RawSocket client = connect_to(free);
        EXPECT_TRUE(client.valid()) << high_bits;
        EXPECT_TRUE(client.send_all("low bits"));
        EXPECT_EQ(client.receive_exactly(8, kHangBoundMs), "low bits") << high_bits;
        FinishService(service);
    }
}

class Datagrams : public BadInput {};

TEST_F(Datagrams, EndpointSendsEmptyAndMaximalDatagramsAndRefusesBadOnes) {
    uint16_t port = 0;
    RawSocket receiver = bound_datagram_socket(&port);
    ASSERT_TRUE(receiver.valid());
    Connection *endpoint = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, port, CONNECTION_DATAGRAM, nullptr, nullptr, &endpoint), 0);
    const std::string largest = pattern(0, kLargestDatagram);
    const std::string too_large = pattern(0, kLargestDatagram + 1);
    struct Case {
        const char *what;
        const char *bytes;
        int32_t length;
        int32_t expected;  // also the size that arrives, unless -1
    };
    const Case cases[] = {
        {"empty", "", 0, 0},
        {"largest", largest.data(), kLargestDatagram, kLargestDatagram},
        {"one byte too large", too_large.data(), kLargestDatagram + 1, -1},
        {"negative length", "abc", -1, -1},
        {"null buffer", nullptr, 8, -1},
    };
    std::vector<char> buffer(70000);
    for (const Case &c : cases) {
        EXPECT_EQ(endpoint->SendDatagram(c.bytes, c.length), c.expected) << c.what;
        if (c.expected < 0) {
            EXPECT_FALSE(readable_within(receiver, 50)) << c.what << ": something arrived";
            continue;
        }
        ASSERT_TRUE(readable_within(receiver, 2000)) << c.what;
        const int32_t got = platform::receive_bytes(receiver.get(), buffer.data(),
                                                    static_cast<int32_t>(buffer.size()));
        EXPECT_EQ(got, c.expected) << c.what;
        if (got == kLargestDatagram) {
            EXPECT_TRUE(std::memcmp(buffer.data(), largest.data(), largest.size()) == 0);
        }
    }
    // A stream send on a datagram endpoint has no destination.
    EXPECT_EQ(endpoint->Send("x", 1), -1);

    // A datagram back to the endpoint, read with a size far above it.
    const uint16_t endpoint_port = local_port(endpoint->GetSocket());
    ASSERT_NE(endpoint_port, 0);
    ASSERT_EQ(send_datagram(receiver, endpoint_port, "pong"), 4);
    int32_t size = static_cast<int32_t>(buffer.size());
    timeval timeout = milliseconds(2000);
    EXPECT_EQ(endpoint->Receive(buffer.data(), &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(size)), "pong");
    CloseConnection(endpoint);

    // On a stream connection SendDatagram is a send-to on its socket: a negative length is
    // refused there too, and nothing is sent.
    RawSocket peer;
    Connection *stream = open_stream(&peer);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->SendDatagram("x", -1), -1);
    EXPECT_FALSE(readable_within(peer, 20));
    CloseConnection(stream);
}

}  // namespace
}  // namespace velmor::test
