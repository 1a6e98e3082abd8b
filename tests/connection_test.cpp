// Client connections through the public interface: the exports, the Connection operations,
// stream and datagram endpoints, against raw loopback peers.
#include "support/support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace velmor::test {
namespace {

const uint32_t kLoopbackAddress = address_of_bytes(127, 0, 0, 1);
const uint32_t kNoAddress = 0xFFFFFFFFu;

TEST(SocketLayer, CloseWithoutOpenFails) { EXPECT_EQ(IP_CLOSE(), -1); }

TEST(SocketLayer, EachOpenIsEndedOnce) {
    ASSERT_EQ(IP_OPEN(), 0);
    ASSERT_EQ(IP_OPEN(), 0);
    EXPECT_EQ(IP_CLOSE(), 0);
    EXPECT_EQ(IP_CLOSE(), 0);
    EXPECT_EQ(IP_CLOSE(), -1);
}

TEST(SocketLayer, NoConnectionWithoutAStart) {
    Connection *connection = nullptr;
    EXPECT_EQ(OpenConnection(kLoopback, 9, CONNECTION_DATAGRAM, nullptr, nullptr, &connection), -1);
    EXPECT_EQ(connection, nullptr);
}

class Client : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(layer_.ok()); }

    // Opens a stream connection to the listener and accepts its other end.
    Connection *open_stream(RawSocket *peer, ConnectionNotify on_receive = nullptr,
                            ConnectionNotify on_close = nullptr) {
        Connection *connection = connect_client(listener_, peer, on_receive, on_close);
        EXPECT_NE(connection, nullptr);
        EXPECT_TRUE(peer->valid());
        return connection;
    }

    SocketLayer layer_;
    TcpListener listener_;
};

struct ResolveCase {
    const char *host;
    uint32_t expected;
};

TEST_F(Client, ResolvesNamesAndEveryAddressForm) {
    const ResolveCase cases[] = {
        {"127.0.0.1", kLoopbackAddress},
        {"localhost", kLoopbackAddress},
        {"127.1", kLoopbackAddress},            // the short form
        {"0x7f.0.0.1", kLoopbackAddress},       // hexadecimal
        {"0177.0.0.1", kLoopbackAddress},       // octal
        {"10.1.2.3", address_of_bytes(10, 1, 2, 3)},
        {"no-such-host.invalid", kNoAddress},
        {"256.1.1.1", kNoAddress},
    };
    for (const ResolveCase &c : cases) EXPECT_EQ(resolve_addr(c.host), c.expected) << c.host;
    EXPECT_EQ(resolve_addr(nullptr), kNoAddress);
    EXPECT_EQ(resolve_addr(std::string(100000, 'a').c_str()), kNoAddress);
}

TEST_F(Client, OpenRejectsUnknownTypesAndLeavesOutUntouched) {
    Connection *const untouched = reinterpret_cast<Connection *>(0x1234);
    for (int32_t type : {INT32_MIN, -2, -1, 2, 3, 100, INT32_MAX}) {
        Connection *connection = untouched;
        EXPECT_EQ(OpenConnection(kLoopback, listener_.port(), type, nullptr, nullptr, &connection),
                  -1)
            << type;
        EXPECT_EQ(connection, untouched) << type;
    }
    EXPECT_EQ(OpenConnection(kLoopback, listener_.port(), CONNECTION_STREAM, nullptr, nullptr,
                             nullptr),
              -1);
    // None of them reached the listener (each open had returned before this look).
    EXPECT_FALSE(listener_.accept(50).valid());
}

TEST_F(Client, StreamOpenFailsWithoutAListenerOrAnAddress) {
    Connection *connection = nullptr;
    const uint16_t unused = free_port();
    EXPECT_EQ(OpenConnection(kLoopback, unused, CONNECTION_STREAM, nullptr, nullptr, &connection),
              -1);
    EXPECT_EQ(OpenConnection("no-such-host.invalid", listener_.port(), CONNECTION_STREAM, nullptr,
                             nullptr, &connection),
              -1);
    EXPECT_EQ(OpenConnection(nullptr, listener_.port(), CONNECTION_STREAM, nullptr, nullptr,
                             &connection),
              -1);
    EXPECT_EQ(connection, nullptr);
}

TEST_F(Client, FreshStreamConnectionState) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->GetId(), 0u);
    EXPECT_EQ(connection->GetData(), nullptr);
    EXPECT_EQ(connection->GetDataLength(), 0);
    EXPECT_STREQ(connection->GetPeerName(), kLoopback);
    EXPECT_NE(connection->GetSocket(), VELMOR_NO_SOCKET);
    CloseConnection(connection);
}

// Keepalive is on for every stream client, so that a server that vanished ends it; also for a
// socket that Connect opened anew.
TEST_F(Client, StreamConnectionsProbeTheirServer) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(keepalive_of(connection->GetSocket()), 1) << "opened";
    connection->Close();
    ASSERT_EQ(connection->Connect(kLoopback, listener_.port()), 0);
    EXPECT_EQ(keepalive_of(connection->GetSocket()), 1) << "connected again";
    CloseConnection(connection);
}

TEST_F(Client, PortUsesOnlyItsLow16Bits) {
    Connection *connection = nullptr;
    const int32_t port = static_cast<int32_t>(0x7FFF0000u | listener_.port());
    ASSERT_EQ(OpenConnection(kLoopback, port, CONNECTION_STREAM, nullptr, nullptr, &connection), 0);
    EXPECT_TRUE(listener_.accept().valid());
    CloseConnection(connection);
}

TEST_F(Client, PeerNameKeepsAtMost255Characters) {
    // Leading zeros keep an octal 0177 meaning 127: a 300-character text for 127.0.0.1.
    const std::string host = std::string(290, '0') + "177.0.0.1";
    ASSERT_EQ(resolve_addr(host.c_str()), kLoopbackAddress);
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(host.c_str(), listener_.port(), CONNECTION_STREAM, nullptr, nullptr,
                             &connection),
              0);
    EXPECT_EQ(std::strlen(connection->GetPeerName()), 255u);
    EXPECT_EQ(std::string(connection->GetPeerName()), host.substr(0, 255));
    CloseConnection(connection);
}

// Connect again to the host the connection names: its own peer text, short or long, is the
// argument, and is what it names afterwards.
TEST_F(Client, ConnectToItsOwnPeerTextNamesTheSameHost) {
    for (const std::string &host : {std::string("127.0.0.1"), std::string(200, '0') + "177.0.0.1"}) {
        Connection *connection = nullptr;
        ASSERT_EQ(OpenConnection(host.c_str(), listener_.port(), CONNECTION_STREAM, nullptr,
                                 nullptr, &connection),
                  0);
        EXPECT_TRUE(listener_.accept().valid());
        connection->Close();
        ASSERT_EQ(connection->Connect(connection->GetPeerName(), listener_.port()), 0)
            << host.size() << " characters";
        EXPECT_EQ(std::string(connection->GetPeerName()), host);
        EXPECT_TRUE(listener_.accept().valid());
        CloseConnection(connection);
    }
}

TEST_F(Client, SendAndReceiveBothWays) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    ASSERT_EQ(connection->Send("hello", 5), 5);
    EXPECT_EQ(peer.receive_exactly(5, kHangBoundMs), "hello");

    ASSERT_TRUE(peer.send_all("reply!"));
    char buffer[64];
    int32_t size = sizeof buffer;  // larger than what is pending
    timeval timeout = milliseconds(2000);
    ASSERT_EQ(connection->Receive(buffer, &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "reply!");
    CloseConnection(connection);
}

// Post on a client goes whole: a block many times the 4096-byte buffers arrives entire and in
// order at a peer that reads it meanwhile, however short the single sends fall.
TEST_F(Client, PostSendsTheWholeBlock) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    const std::string block = pattern(0, 1 << 20);
    std::string received;
    Background reader([&] { received = peer.receive_exactly(block.size(), kHangBoundMs); });
    EXPECT_EQ(connection->Post(block.data(), static_cast<int32_t>(block.size())),
              static_cast<int32_t>(block.size()));
    reader.join();
    EXPECT_TRUE(received == block) << received.size() << " bytes came";
    EXPECT_EQ(connection->Post("", 0), 0);
    peer.reset();
    // A peer that is gone: the block cannot go whole, and the call says so.
    // (Small posts: under Wine a blocking send that waits for room never sees the reset.)
    EXPECT_TRUE(wait_until([&] { return connection->Post("gone?", 5) == -1; }));
    CloseConnection(connection);
}

TEST_F(Client, ReceiveReadsAtMostTheSizeGiven) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    ASSERT_TRUE(peer.send_all("abcdefgh"));
    char buffer[8];
    int32_t size = 3;
    ASSERT_EQ(connection->Receive(buffer, &size, nullptr), 0);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    size = 8;
    ASSERT_EQ(connection->Receive(buffer, &size, nullptr), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "defgh");
    CloseConnection(connection);
}

TEST_F(Client, ReceiveFailuresSetSizeToZero) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    char buffer[16];

    // Nothing pending and a zero time-out: at once.
    timeval zero = milliseconds(0);
    int32_t size = sizeof buffer;
    SchedulerLateness lateness;
    int64_t start = platform::monotonic_us();
    EXPECT_EQ(connection->Receive(buffer, &size, &zero), -1);
    EXPECT_EQ(size, 0);
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(500))
        << "a zero time-out waited; wake-ups came up to " << lateness.worst_ms() << " ms late";

    // A short time-out passes.
    timeval short_wait = milliseconds(50);
    size = sizeof buffer;
    EXPECT_EQ(connection->Receive(buffer, &size, &short_wait), -1);
    EXPECT_EQ(size, 0);

    // A read of 0 bytes with data pending is a failure too.
    ASSERT_TRUE(peer.send_all("x"));
    timeval wait = milliseconds(2000);
    size = 0;
    EXPECT_EQ(connection->Receive(buffer, &size, &wait), -1);
    EXPECT_EQ(size, 0);

    // A negative size never reads, and does not wait for its null time-out either.
    size = -5;
    EXPECT_EQ(connection->Receive(buffer, &size, nullptr), -1);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(connection->Receive(buffer, nullptr, &wait), -1);

    // The byte is still there; then the peer closes.
    size = sizeof buffer;
    ASSERT_EQ(connection->Receive(buffer, &size, &wait), 0);
    EXPECT_EQ(size, 1);
    peer.reset();
    size = sizeof buffer;
    EXPECT_EQ(connection->Receive(buffer, &size, &wait), -1);
    EXPECT_EQ(size, 0);
    CloseConnection(connection);
}

TEST_F(Client, TransactSendsThenReceivesTheReply) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    Background echo([&] {
        std::string request = peer.receive_exactly(4, kHangBoundMs);
        peer.send_all("re:" + request);
    });
    char buffer[32];
    int32_t size = sizeof buffer;
    timeval wait = milliseconds(5000);
    ASSERT_EQ(connection->Transact("ping", 4, buffer, &size, &wait), 0);
    // The reply may come in two parts; the first read has at least its start.
    std::string reply(buffer, static_cast<std::size_t>(size));
    echo.join();
    if (reply.size() < 7) {
        size = sizeof buffer;
        ASSERT_EQ(connection->Receive(buffer, &size, &wait), 0);
        reply.append(buffer, static_cast<std::size_t>(size));
    }
    EXPECT_EQ(reply, "re:ping");
    CloseConnection(connection);
}

TEST_F(Client, CloseIsIdempotentAndEndsTheConnection) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    connection->Close();
    connection->Close();
    EXPECT_EQ(connection->GetSocket(), VELMOR_NO_SOCKET);
    EXPECT_TRUE(peer.sees_close(kHangBoundMs));
    EXPECT_EQ(connection->Send("x", 1), -1);
    char buffer[4];
    int32_t size = sizeof buffer;
    SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    EXPECT_EQ(connection->Receive(buffer, &size, nullptr), -1);  // no socket: no wait
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(500))
        << "a closed connection's Receive waited; wake-ups came up to " << lateness.worst_ms()
        << " ms late";
    // An object is opened again after Close.
    ASSERT_EQ(connection->Connect(kLoopback, listener_.port()), 0);
    RawSocket second = listener_.accept();
    ASSERT_TRUE(second.valid());
    EXPECT_EQ(connection->Send("again", 5), 5);
    EXPECT_EQ(second.receive_exactly(5, kHangBoundMs), "again");
    CloseConnection(connection);
    EXPECT_TRUE(second.sees_close(kHangBoundMs));
}

TEST_F(Client, FailedConnectKeepsTheOldSocket) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    const velmor_socket before = connection->GetSocket();
    EXPECT_EQ(connection->Connect(kLoopback, free_port()), -1);
    EXPECT_EQ(connection->GetSocket(), before);
    EXPECT_EQ(connection->Send("ok", 2), 2);
    EXPECT_EQ(peer.receive_exactly(2, kHangBoundMs), "ok");
    CloseConnection(connection);
}

TEST_F(Client, SendToAClosedPeerFailsWithoutKillingTheProcess) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    peer.reset();
    const std::string block(1024, 'z');
    int32_t result = 0;
    for (int i = 0; i < 1000 && result >= 0; ++i) {
        result = connection->Send(block.data(), static_cast<int32_t>(block.size()));
        if (result >= 0) platform::sleep_ms(1);
    }
    EXPECT_EQ(result, -1);
    CloseConnection(connection);
}

TEST_F(Client, DatagramEndpointSendsToItsDestination) {
    uint16_t port = 0;
    RawSocket receiver = bound_datagram_socket(&port);
    ASSERT_TRUE(receiver.valid());
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, port, CONNECTION_DATAGRAM, nullptr, nullptr, &connection),
              0);
    EXPECT_STREQ(connection->GetPeerName(), "");
    EXPECT_EQ(connection->GetData(), nullptr);
    EXPECT_EQ(connection->SendDatagram("one", 3), 3);
    EXPECT_EQ(connection->SendDatagram("two!", 4), 4);
    EXPECT_EQ(receiver.receive(2000), "one");
    EXPECT_EQ(receiver.receive(2000), "two!");
    EXPECT_EQ(connection->SendDatagram("x", -1), -1);
    // A datagram endpoint is not connected: Send has nowhere to go.
    EXPECT_EQ(connection->Send("x", 1), -1);
    CloseConnection(connection);
}

// Close, then OpenDatagram, gives the object a new datagram socket with a new destination;
// Release ends the object as CloseConnection does.
TEST_F(Client, DatagramEndpointReopensWithOpenDatagramAndEndsWithRelease) {
    uint16_t first_port = 0;
    uint16_t second_port = 0;
    RawSocket first = bound_datagram_socket(&first_port);
    RawSocket second = bound_datagram_socket(&second_port);
    ASSERT_TRUE(first.valid() && second.valid());
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, first_port, CONNECTION_DATAGRAM, nullptr, nullptr,
                             &connection),
              0);
    EXPECT_EQ(connection->SendDatagram("to first", 8), 8);
    EXPECT_EQ(first.receive(2000), "to first");

    connection->Close();
    EXPECT_EQ(connection->GetSocket(), VELMOR_NO_SOCKET);
    EXPECT_EQ(connection->SendDatagram("nowhere", 7), -1);
    ASSERT_EQ(connection->OpenDatagram(kLoopback, second_port), 0);
    EXPECT_NE(connection->GetSocket(), VELMOR_NO_SOCKET);
    EXPECT_EQ(connection->SendDatagram("to second", 9), 9);
    EXPECT_EQ(second.receive(2000), "to second");
    EXPECT_EQ(first.receive(0), "") << "the old destination got the new datagram";

    // A stream connection, closed, becomes a datagram endpoint the same way.
    RawSocket peer;
    Connection *stream = open_stream(&peer);
    ASSERT_NE(stream, nullptr);
    stream->Close();
    EXPECT_TRUE(peer.sees_close(kHangBoundMs));
    ASSERT_EQ(stream->OpenDatagram(kLoopback, first_port), 0);
    EXPECT_EQ(stream->SendDatagram("was a stream", 12), 12);
    EXPECT_EQ(first.receive(2000), "was a stream");

    // Released, both leave no socket behind (the leak check after the test counts them).
    connection->Release();
    stream->Release();
}

// Transact makes its send at once and waits only for the reply, for its time-out at most.
TEST_F(Client, TransactsTimeOutCoversItsReceive) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    ASSERT_NE(connection, nullptr);
    char buffer[32];

    // No reply: -1 once the time-out has passed, not at once and not for ever.
    int32_t size = sizeof buffer;
    timeval timeout = milliseconds(300);
    SchedulerLateness lateness;
    int64_t start = platform::monotonic_us();
    EXPECT_EQ(connection->Transact("ping", 4, buffer, &size, &timeout), -1);
    const int64_t waited_ms = elapsed_ms_since(start);
    EXPECT_EQ(size, 0);
    EXPECT_GE(waited_ms, 250);
    EXPECT_LT(waited_ms, lateness.widen(2000))
        << "the time-out did not end the Transact; wake-ups came up to " << lateness.worst_ms()
        << " ms late";
    EXPECT_EQ(peer.receive_exactly(4, kHangBoundMs), "ping");  // the send did not wait for the reply

    // A reply that comes within the time-out is the result.
    Background late_reply([&] {
        if (peer.receive_exactly(4, kHangBoundMs) != "pong") return;
        platform::sleep_ms(150);
        peer.send_all("reply");
    });
    size = sizeof buffer;
    timeout = milliseconds(5000);
    start = platform::monotonic_us();
    ASSERT_EQ(connection->Transact("pong", 4, buffer, &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "reply");
    EXPECT_GE(elapsed_ms_since(start), 100);
    late_reply.join();
    CloseConnection(connection);
}

// A datagram endpoint needs a destination that is one: a host that gives no address is
// refused with the not-found code, before any socket is made, both by OpenConnection and by
// OpenDatagram on a closed connection. (Aimed at the address a failed parse gives, every send
// would go to the broadcast address.) Naming the broadcast address is the caller's choice.
TEST_F(Client, DatagramEndpointsRefuseHostsThatGiveNoAddress) {
    const struct {
        const char *what;
        const char *host;
    } hosts[] = {{"a name no look-up finds", "no-such-host.invalid"},
                 {"null", nullptr},
                 {"empty", ""},
                 {"IPv6 text", "::1"}};
    RawSocket peer;
    Connection *reopened = open_stream(&peer);
    ASSERT_NE(reopened, nullptr);
    reopened->Close();
    const int handles_before = open_handle_count();
    for (const auto &host : hosts) {
        Connection *const untouched = reinterpret_cast<Connection *>(0x1);
        Connection *connection = untouched;
        platform::set_last_error(0);
        EXPECT_EQ(OpenConnection(host.host, 9, CONNECTION_DATAGRAM, nullptr, nullptr, &connection),
                  -1)
            << host.what;
        EXPECT_EQ(velmor_name_not_found(), 1) << host.what << ": code " << velmor_last_error();
        EXPECT_EQ(connection, untouched) << host.what;

        platform::set_last_error(0);
        EXPECT_EQ(reopened->OpenDatagram(host.host, 9), -1) << host.what;
        EXPECT_EQ(velmor_name_not_found(), 1) << host.what << ": code " << velmor_last_error();
        EXPECT_EQ(reopened->GetSocket(), VELMOR_NO_SOCKET) << host.what;
        if (handles_before >= 0) {
            EXPECT_EQ(open_handle_count(), handles_before) << host.what << ": a socket was left";
        }
    }
    // Opened, not sent to: the test sends nothing beyond loopback.
    Connection *broadcast = nullptr;
    EXPECT_EQ(OpenConnection("255.255.255.255", 9, CONNECTION_DATAGRAM, nullptr, nullptr,
                             &broadcast),
              0);
    if (broadcast) CloseConnection(broadcast);
    CloseConnection(reopened);
}

// A datagram peer on loopback that answers each request it reads with `reply`, from its own
// socket, after `delay_ms`; and a stranger's socket, which writes to the client first.
class DatagramPeer {
public:
    explicit DatagramPeer(std::string reply = "reply", int delay_ms = 0)
        : socket_(bound_datagram_socket(&port_)), reply_(std::move(reply)), delay_ms_(delay_ms) {}
    uint16_t port() const { return port_; }
    const RawSocket &socket() const { return socket_; }
    // Reads one request (5 s at most) and answers it; the request, or empty.
    std::string answer_one(const std::function<void(const platform::Sender &)> &before = {}) {
        platform::Sender client;
        const std::string request = receive_datagram(socket_, 5000, &client);
        if (request.empty()) return request;
        if (before) before(client);
        if (delay_ms_ > 0) platform::sleep_ms(delay_ms_);
        platform::send_to(socket_.get(), reply_.data(), static_cast<int32_t>(reply_.size()),
                          client.address, client.port);
        return request;
    }

private:
    uint16_t port_ = 0;
    RawSocket socket_;
    std::string reply_;
    int delay_ms_;
};

// Transact on a datagram endpoint: the request goes as one datagram to the destination, and
// the reply is the first datagram back from it within the time-out.
TEST_F(Client, DatagramTransactSendsOneDatagramAndTakesTheDestinationsReply) {
    DatagramPeer peer("the reply");
    ASSERT_TRUE(peer.socket().valid());
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, peer.port(), CONNECTION_DATAGRAM, nullptr, nullptr,
                             &connection),
              0);
    std::string request;
    Background server([&] { request = peer.answer_one(); });
    char buffer[64];
    int32_t size = sizeof buffer;
    timeval timeout = milliseconds(5000);
    ASSERT_EQ(connection->Transact("the request", 11, buffer, &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "the reply");
    server.join();
    EXPECT_EQ(request, "the request");

    // A reply longer than the buffer: Linux cuts it to the buffer, Windows fails (it is gone).
    Background again([&] { peer.answer_one(); });
    size = 4;
    timeout = milliseconds(5000);
    const int32_t result = connection->Transact("again", 5, buffer, &size, &timeout);
    if (on_windows()) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(size, 0);
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "the ");
    }
    again.join();
    CloseConnection(connection);
}

// A request that is lost (nobody answers) times out after the time-out, not before and not
// for ever; a datagram from anyone but the destination is not the reply, whether it comes
// from another port of the destination's address or from another address on its port.
TEST_F(Client, DatagramTransactTimesOutWithoutAReplyAndTakesNoStrangersDatagram) {
    DatagramPeer silent;
    ASSERT_TRUE(silent.socket().valid());
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, silent.port(), CONNECTION_DATAGRAM, nullptr, nullptr,
                             &connection),
              0);
    char buffer[64];
    int32_t size = sizeof buffer;
    timeval timeout = milliseconds(300);
    SchedulerLateness lateness;
    int64_t start = platform::monotonic_us();
    EXPECT_EQ(connection->Transact("lost", 4, buffer, &size, &timeout), -1);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(velmor_timed_out(), 1) << "code " << velmor_last_error();
    EXPECT_GE(elapsed_ms_since(start), 250);
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(3000))
        << "the time-out did not end the Transact; wake-ups came up to " << lateness.worst_ms()
        << " ms late";
    platform::Sender ignored;
    EXPECT_EQ(receive_datagram(silent.socket(), 2000, &ignored), "lost");
    CloseConnection(connection);

    // Strangers write to the client while the destination takes its time.
    DatagramPeer peer("from the destination", 200);
    RawSocket other_port = bound_datagram_socket();
    // Wine binds a datagram socket given one address to all of them: there it would be the
    // destination's own port.
    RawSocket other_address(platform::open_datagram_socket());
    const bool second_address =
        !on_windows() &&
        bind_address(other_address.get(), address_of_bytes(127, 0, 0, 2), peer.port());
    ASSERT_EQ(OpenConnection(kLoopback, peer.port(), CONNECTION_DATAGRAM, nullptr, nullptr,
                             &connection),
              0);
    Background server([&] {
        peer.answer_one([&](const platform::Sender &client) {
            for (const RawSocket *stranger : {&other_port, &other_address}) {
                if (stranger == &other_address && !second_address) continue;
                platform::send_to(stranger->get(), "stranger", 8, client.address, client.port);
            }
        });
    });
    size = sizeof buffer;
    timeout = milliseconds(5000);
    start = platform::monotonic_us();
    ASSERT_EQ(connection->Transact("ask", 3, buffer, &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "from the destination");
    EXPECT_GE(elapsed_ms_since(start), 150) << "a stranger's datagram ended the wait";
    server.join();
    if (!second_address) std::printf("[figure] no stranger on 127.0.0.2 here: one stranger only\n");

    // Only strangers answer: the time-out.
    Background strangers([&] {
        platform::Sender client;
        if (receive_datagram(peer.socket(), 5000, &client).empty()) return;
        platform::send_to(other_port.get(), "stranger", 8, client.address, client.port);
    });
    size = sizeof buffer;
    timeout = milliseconds(300);
    EXPECT_EQ(connection->Transact("ask again", 9, buffer, &size, &timeout), -1);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(velmor_timed_out(), 1) << "code " << velmor_last_error();
    strangers.join();
    CloseConnection(connection);
}

// SendDatagram is one send-to on the object's socket, its result returned: a stream endpoint
// has no datagram destination (all zero), which the socket layer ignores on a connected
// stream, so the bytes go to the peer.
TEST_F(Client, SendDatagramOnAStreamEndpointSendsToItsPeer) {
    RawSocket peer;
    Connection *connection = open_stream(&peer);
    EXPECT_EQ(connection->SendDatagram("x", 1), 1);
    EXPECT_EQ(peer.receive(2000), "x");
    CloseConnection(connection);
}

}  // namespace
}  // namespace velmor::test
