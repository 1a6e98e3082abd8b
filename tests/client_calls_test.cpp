// What an application meets on a client connection: why a call failed, time-outs as given,
// requests that go whole or not at all, and CloseConnection from anywhere, its own callbacks
// included.
#include "support/receiver_fixture.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace velmor::test {
namespace {

constexpr int32_t kBufferSize = 4096;

// Points a test's callbacks (plain functions) at the fixture's own state for one test.
template <class Param, class State, State *&callbacks_state>
class CallbackFixture : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        ASSERT_TRUE(layer_.ok());
        callbacks_state = &state_;
    }
    void TearDown() override { callbacks_state = nullptr; }

    SocketLayer layer_;
    TcpListener listener_;
    State state_;
};

// ---- errors that say why ------------------------------------------------------------------

// How a client's read can end, and which helper must say so.
enum class Ending { TimedOut, PeerClosed, PeerReset };

struct EndingCase {
    const char *name;
    Ending ending;
    bool transact;
};

// Whether this socket stack reads a peer's reset as an error: Linux does; Wine 8.0 reads it
// as an orderly end, and then nothing can tell the two apart.
bool stack_tells_a_reset() {
    TcpListener listener;
    RawSocket client = connect_to(listener.port());
    RawSocket server = listener.accept();
    server.abort();
    char buffer[16];
    return platform::wait_readable(client.get(), nullptr) &&
           platform::receive_bytes(client.get(), buffer, sizeof buffer) < 0;
}

class ClientErrors : public ::testing::TestWithParam<EndingCase> {
protected:
    SocketLayer layer_;
    TcpListener listener_;
};

TEST_P(ClientErrors, AFailedReadSaysWhyInThePlatformsErrorCode) {
    const EndingCase &c = GetParam();
    ASSERT_TRUE(layer_.ok());
    if (c.ending == Ending::PeerReset && !stack_tells_a_reset())
        GTEST_SKIP() << "this socket stack reads a reset as an orderly end";
    RawSocket peer;
    Connection *connection = connect_client(listener_, &peer);
    ASSERT_NE(connection, nullptr);
    if (c.ending == Ending::PeerClosed) peer.reset();
    if (c.ending == Ending::PeerReset) peer.abort();
    if (c.ending != Ending::TimedOut) platform::sleep_ms(50);  // let the end reach the client

    char buffer[kBufferSize];
    int32_t size = kBufferSize;
    timeval timeout = milliseconds(c.ending == Ending::TimedOut ? 100 : 2000);
    platform::set_last_error(0);
    // A Transact's request to a peer that reset may itself fail to go; it still must not
    // look like a time-out or an orderly end.
    const int32_t result = c.transact ? connection->Transact("ask", 3, buffer, &size, &timeout)
                                      : connection->Receive(buffer, &size, &timeout);
    const int code = velmor_last_error();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(velmor_timed_out(), c.ending == Ending::TimedOut ? 1 : 0) << "code " << code;
    EXPECT_EQ(velmor_peer_closed(), c.ending == Ending::PeerClosed ? 1 : 0) << "code " << code;
    if (c.ending == Ending::PeerReset) {
        EXPECT_NE(code, 0);
    }
    CloseConnection(connection);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ClientErrors,
    ::testing::Values(EndingCase{"ReceiveTimedOut", Ending::TimedOut, false},
                      EndingCase{"ReceivePeerClosed", Ending::PeerClosed, false},
                      EndingCase{"ReceivePeerReset", Ending::PeerReset, false},
                      EndingCase{"TransactTimedOut", Ending::TimedOut, true},
                      EndingCase{"TransactPeerReset", Ending::PeerReset, true}),
    [](const ::testing::TestParamInfo<EndingCase> &info) { return std::string(info.param.name); });

TEST(ClientOpenErrors, ANameThatDoesNotResolveIsToldFromARefusedConnect) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    Connection *connection = nullptr;
    platform::set_last_error(0);
    ASSERT_EQ(OpenConnection("no-such-host.invalid", 80, CONNECTION_STREAM, nullptr, nullptr,
                             &connection),
              -1);
    EXPECT_EQ(velmor_name_not_found(), 1) << "code " << velmor_last_error();
    EXPECT_EQ(velmor_connection_refused(), 0);

    // Nothing listens on a port that was just let go.
    const uint16_t port = free_port();
    platform::set_last_error(0);
    ASSERT_EQ(OpenConnection(kLoopback, port, CONNECTION_STREAM, nullptr, nullptr, &connection),
              -1);
    EXPECT_EQ(velmor_connection_refused(), 1) << "code " << velmor_last_error();
    EXPECT_EQ(velmor_name_not_found(), 0);
    EXPECT_EQ(connection, nullptr);
}

// ---- time-outs as given -------------------------------------------------------------------

// A time-out whose microseconds make more than a second waits all of it; a negative field is
// refused at once, as before.
TEST(ClientTimeouts, MicrosecondsPastASecondAreWaitedNotCut) {
    SocketLayer layer;
    TcpListener listener;
    RawSocket peer;
    Connection *connection = layer.ok() ? connect_client(listener, &peer) : nullptr;
    ASSERT_NE(connection, nullptr);
    char buffer[kBufferSize];

    int32_t size = kBufferSize;
    timeval long_micros = {0, 1500000};
    int64_t start = platform::monotonic_us();
    EXPECT_EQ(connection->Receive(buffer, &size, &long_micros), -1);
    EXPECT_GE(elapsed_ms_since(start), 1450);
    EXPECT_LT(elapsed_ms_since(start), kHangBoundMs) << "the 1.5 s time-out never ended the Receive";
    EXPECT_EQ(velmor_timed_out(), 1);

    for (timeval negative : {timeval{-1, 0}, timeval{1, -1}}) {
        size = kBufferSize;
        SchedulerLateness lateness;
        start = platform::monotonic_us();
        EXPECT_EQ(connection->Receive(buffer, &size, &negative), -1);
        EXPECT_EQ(size, 0);
        EXPECT_LT(elapsed_ms_since(start), lateness.widen(500))
            << "refused only after a wait; wake-ups came up to " << lateness.worst_ms()
            << " ms late";
        EXPECT_EQ(velmor_timed_out(), 0);
    }
    CloseConnection(connection);
}

// ---- whole requests -----------------------------------------------------------------------

// A datagram client aimed at a loopback port that nobody reads, or null.
Connection *open_datagram_client() {
    Connection *connection = nullptr;
    const int32_t opened = OpenConnection(kLoopback, free_port(true), CONNECTION_DATAGRAM,
                                          nullptr, nullptr, &connection);
    return opened == 0 ? connection : nullptr;
}

// A request longer than any datagram cannot go: a datagram client's Transact says so at once
// instead of waiting for a reply to nothing.
TEST(ClientTransact, ARequestThatCannotGoIsAFailureWithoutTheWait) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    Connection *connection = open_datagram_client();
    ASSERT_NE(connection, nullptr);
    char buffer[kBufferSize];
    int32_t size = kBufferSize;
    // Long, so that a Transact that waited for a reply shows against it on any machine.
    timeval timeout = {20, 0};
    const std::string too_long(70000, 'r');
    const int64_t start = platform::monotonic_us();
    EXPECT_EQ(connection->Transact(too_long.data(), static_cast<int32_t>(too_long.size()), buffer,
                                   &size, &timeout),
              -1);
    EXPECT_LT(elapsed_ms_since(start), 10000) << "the Transact waited for a reply to nothing";
    EXPECT_EQ(size, 0);
    EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EMSGSIZE, WSAEMSGSIZE));
    CloseConnection(connection);
}

// A send refused before any system call says why itself: velmor_send_would_block() never
// reads the code an earlier call left, which would say "try later" for a send that never can.
TEST(ClientSends, ARefusedSendNeverReadsAsNoRoom) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    Connection *connection = open_datagram_client();
    ASSERT_NE(connection, nullptr);
    enum Call { Plain, Datagram, Posted };
    const struct {
        const char *what;
        bool closed_first;
        int32_t length;
        Call call;
    } rows[] = {{"Send of a negative length", false, -1, Plain},
                {"SendDatagram of a negative length", false, -1, Datagram},
                {"Post of a negative length", false, -1, Posted},
                {"Send without a socket", true, 3, Plain},
                {"SendDatagram without a socket", true, 3, Datagram},
                {"Post without a socket", true, 3, Posted}};
    for (const auto &row : rows) {
        if (row.closed_first) connection->Close();
        platform::set_last_error(VELMOR_PLATFORM_CODE(EAGAIN, WSAEWOULDBLOCK));
        const int32_t sent = row.call == Datagram ? connection->SendDatagram("abc", row.length)
                             : row.call == Posted ? connection->Post("abc", row.length)
                                                      : connection->Send("abc", row.length);
        EXPECT_EQ(sent, -1) << row.what;
        EXPECT_EQ(velmor_send_would_block(), 0) << row.what << ": code " << velmor_last_error();
    }
    CloseConnection(connection);
}

// ---- CloseConnection while the receiver thread is blocked ---------------------------------

// What the receive callback blocks in, on a peer that neither reads nor sends.
enum class Blocker { SendToAPeerThatDoesNotRead, ReceiveWithoutATimeOut };

struct Blocked {
    std::atomic<Blocker> blocker{Blocker::SendToAPeerThatDoesNotRead};
    Latch entered;
    std::atomic<int> callbacks{0};
};
Blocked *blocked = nullptr;

void block_in_callback(Connection *connection) {
    if (blocked->callbacks.fetch_add(1) != 0) return;
    blocked->entered.open();
    if (blocked->blocker.load() == Blocker::SendToAPeerThatDoesNotRead) {
        // Far more than both sides' buffers hold: the send waits for the peer to read.
        const std::string flood(8 << 20, 'f');
        connection->Send(flood.data(), static_cast<int32_t>(flood.size()));
    } else {
        char buffer[kBufferSize];
        int32_t size = kBufferSize;
        connection->Receive(buffer, &size, nullptr);
    }
}

// Whether this socket stack wakes a call blocked on a socket in another thread when the socket
// is shut down: Linux does; Wine 8.0 wakes neither a send nor a receive that way (nor by a
// close, for a send), so there a blocked callback holds CloseConnection until its peer acts.
bool shutdown_wakes_a_blocked(Blocker blocker) {
    TcpListener listener;
    RawSocket client = connect_to(listener.port());
    RawSocket server = listener.accept();
    if (!client.valid() || !server.valid()) return false;
    platform::set_option(client.get(), platform::SocketOption::SendBuffer, 4096);
    Latch woke;
    Background blocked_call([&] {
        const std::string flood(8 << 20, 'f');
        char buffer[16];
        if (blocker == Blocker::SendToAPeerThatDoesNotRead) {
            platform::send_bytes(client.get(), flood.data(), static_cast<int32_t>(flood.size()));
        } else {
            platform::receive_bytes(client.get(), buffer, sizeof buffer);
        }
        woke.open();
    });
    platform::sleep_ms(100);
    platform::shutdown_both(client.get());
    const bool wakes = woke.wait(1000);
    if (!wakes) {
        server.send_all("!");
        server.abort();
    }
    blocked_call.join();
    return wakes;
}

using ClientBlockedClose = CallbackFixture<Blocker, Blocked, blocked>;

TEST_P(ClientBlockedClose, CloseConnectionIsPromptWhateverTheCallbackWaitsFor) {
    if (!shutdown_wakes_a_blocked(GetParam()))
        GTEST_SKIP() << "this socket stack does not wake a blocked call on a shut-down socket";
    state_.blocker.store(GetParam());
    RawSocket peer;
    Connection *connection = connect_client(listener_, &peer, &block_in_callback);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(peer.send_all("go"));
    ASSERT_TRUE(state_.entered.wait());
    platform::sleep_ms(100);  // into the send or receive, and blocked there

    SchedulerLateness lateness;
    Latch closed;
    int64_t took_ms = -1;
    Background closer([&] {
        const int64_t start = platform::monotonic_us();
        CloseConnection(connection);
        took_ms = elapsed_ms_since(start);
        closed.open();
    });
    // The blocked call has no time-out of its own: a close that waits for it never returns, so
    // the wait is only there to end the test; the promptness is took_ms below.
    const bool prompt = closed.wait(kHangBoundMs);
    // Without a close that returns, a reset (or the byte the receive waits for) lets the callback go,
    // so that the test ends instead of hanging.
    if (!prompt) {
        if (GetParam() == Blocker::ReceiveWithoutATimeOut) peer.send_all("!");
        peer.abort();
    }
    closer.join();
    EXPECT_TRUE(prompt) << "CloseConnection never returned while its callback was blocked";
    EXPECT_LT(took_ms, lateness.widen(2000))
        << "CloseConnection waited for the callback; wake-ups came up to " << lateness.worst_ms()
        << " ms late";
    EXPECT_EQ(state_.callbacks.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Blockers, ClientBlockedClose,
                         ::testing::Values(Blocker::SendToAPeerThatDoesNotRead,
                                           Blocker::ReceiveWithoutATimeOut),
                         [](const ::testing::TestParamInfo<Blocker> &info) {
                             return std::string(info.param == Blocker::SendToAPeerThatDoesNotRead
                                                    ? "SendToAPeerThatDoesNotRead"
                                                    : "ReceiveWithoutATimeOut");
                         });

// ---- CloseConnection from the connection's own callbacks ----------------------------------

// What the callbacks of a connection that closes itself saw.
struct SelfClosing {
    std::atomic<int> blocks{0};
    std::atomic<int> closes{0};
    Latch returned;  // CloseConnection returned inside the callback
    // What the callback still saw on its object after the call.
    std::string data_after;
    int32_t send_after = 0;
    velmor_socket socket_after_close = VELMOR_NO_SOCKET;
};
SelfClosing *self_closing = nullptr;

// Closes the connection, then uses it as the rest of a callback may: its block, a send, Close.
void close_from_inside(Connection *connection) {
    CloseConnection(connection);
    self_closing->data_after.assign(connection->GetData() ? connection->GetData() : "");
    self_closing->send_after = connection->Send("late", 4);
    connection->Close();
    self_closing->socket_after_close = connection->GetSocket();
    self_closing->returned.open();
}

void close_on_first_block(Connection *connection) {
    if (self_closing->blocks.fetch_add(1) == 0) close_from_inside(connection);
}
void count_block(Connection *) { self_closing->blocks.fetch_add(1); }
void close_on_close(Connection *connection) {
    if (self_closing->closes.fetch_add(1) == 0) close_from_inside(connection);
}

struct InsideCase {
    const char *name;
    ConnectionNotify on_receive;
    ConnectionNotify on_close;
    bool peer_closes;  // what makes the callback run: a block, or the peer's close
};

using ClientCloseFromInside = CallbackFixture<InsideCase, SelfClosing, self_closing>;

TEST_P(ClientCloseFromInside, TheCallReturnsAndTheConnectionEndsOnceTheCallbackHas) {
    const InsideCase &c = GetParam();
    const int threads_before = thread_count();
    RawSocket peer;
    Connection *connection = connect_client(listener_, &peer, c.on_receive, c.on_close);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(peer.send_all("first"));
    if (c.peer_closes) {
        ASSERT_TRUE(wait_until([&] { return state_.blocks.load() == 1; }));
        platform::shutdown_send(peer.get());
    }
    // Bounded: a CloseConnection that waits for its own thread never returns.
    ASSERT_TRUE(state_.returned.wait()) << "CloseConnection from the callback hung";
    EXPECT_EQ(state_.data_after, "first");  // the block stays until the object goes
    EXPECT_EQ(state_.send_after, -1);  // the connection has ended: nothing more goes out
    EXPECT_EQ(state_.socket_after_close, VELMOR_NO_SOCKET);

    // The peer sees the end, and whatever it sends now starts no callback.
    std::string rest = peer.receive_until_close(kHangBoundMs);
    EXPECT_EQ(rest.find("late"), std::string::npos);
    peer.send_all("more");
    peer.reset();
    // The receiver thread ends by itself, with the object freed (the leak checks and the
    // sanitizer legs see the rest).
    if (threads_before >= 0) {
        EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }));
    }
    platform::sleep_ms(50);
    EXPECT_EQ(state_.blocks.load(), 1);
    EXPECT_EQ(state_.closes.load(), c.peer_closes ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, ClientCloseFromInside,
    ::testing::Values(InsideCase{"FromTheReceiveCallback", &close_on_first_block, &close_on_close,
                                 false},
                      InsideCase{"FromTheCloseCallback", &count_block, &close_on_close, true}),
    [](const ::testing::TestParamInfo<InsideCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::test
