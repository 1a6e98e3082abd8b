// Promises of the header that no other test held to: the ends of a client connection with
// data (or the peer's end) already waiting, a negative size to Receive, what a session's end
// does to its queue (its memory, a later Post), the Posts that must fail, and the buffers of
// the library's stream sockets.
#include "reliability.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace velmor::test {
namespace {

// ---- client connections: no callback after CloseConnection -------------------------------

// What the callbacks of one client saw. The first block's callback is slow, so that what the
// peer sends meanwhile waits on the socket.
struct ClientCallbacks {
    std::atomic<bool> closing{false};  // set just before CloseConnection is called
    std::atomic<int> started_after_close{0};
    std::atomic<int> blocks{0};
    std::atomic<int> closes{0};
    Latch in_first_block;
    Latch let_first_block_end;
    bool close_on_second_block = false;
    Latch closed_from_inside;
};
ClientCallbacks *callbacks = nullptr;

void on_block(Connection *connection) {
    if (callbacks->closing.load()) callbacks->started_after_close.fetch_add(1);
    const int index = callbacks->blocks.fetch_add(1);
    if (index == 0) {
        callbacks->in_first_block.open();
        callbacks->let_first_block_end.wait(5000);
    } else if (index == 1 && callbacks->close_on_second_block) {
        callbacks->closing.store(true);
        CloseConnection(connection);
        callbacks->closed_from_inside.open();
    }
}

void on_close(Connection *) {
    if (callbacks->closing.load()) callbacks->started_after_close.fetch_add(1);
    callbacks->closes.fetch_add(1);
}

// What waits on the client's socket, behind a block, while the first callback runs.
enum class Waiting { Data, DataThenEnd, DataThenUrgentByte };

struct WaitingCase {
    const char *name;
    Waiting waiting;
};

class ClientEnds : public ::testing::TestWithParam<WaitingCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(layer_.ok());
        callbacks = &state_;
    }
    void TearDown() override { callbacks = nullptr; }

    // Opens the client, sends a first block and, while its callback runs, what GetParam says.
    Connection *open_with_waiting(RawSocket *peer) {
        Connection *connection = connect_client(listener_, peer, &on_block, &on_close);
        if (!connection) return nullptr;
        EXPECT_TRUE(peer->send_all("first"));
        EXPECT_TRUE(state_.in_first_block.wait());
        EXPECT_TRUE(peer->send_all("second"));
        switch (GetParam().waiting) {
            case Waiting::Data: break;
            case Waiting::DataThenEnd: platform::shutdown_send(peer->get()); break;
            case Waiting::DataThenUrgentByte: EXPECT_EQ(send_urgent(peer->get(), "!", 1), 1); break;
        }
        platform::sleep_ms(50);  // on its way to the client's socket
        return connection;
    }

    SocketLayer layer_;
    TcpListener listener_;
    ClientCallbacks state_;
};

// CloseConnection from another thread while a callback runs and more waits on the socket: the
// callback under way ends, and no callback (receive or close) starts after the call began.
TEST_P(ClientEnds, NoCallbackStartsOnceCloseConnectionHasBegun) {
    RawSocket peer;
    Connection *connection = open_with_waiting(&peer);
    ASSERT_NE(connection, nullptr);
    Background release_the_callback([&] {
        platform::sleep_ms(100);
        state_.let_first_block_end.open();
    });
    state_.closing.store(true);
    CloseConnection(connection);
    platform::sleep_ms(100);
    EXPECT_EQ(state_.started_after_close.load(), 0);
    EXPECT_EQ(state_.blocks.load(), 1);
    EXPECT_EQ(state_.closes.load(), 0);
    EXPECT_TRUE(peer.sees_close(kHangBoundMs));
}

// CloseConnection from the receive callback of a block that came with the peer's end or its
// urgent data right behind it: no close callback comes, neither from the pass that read the
// block nor from a later one.
TEST_P(ClientEnds, CloseConnectionFromTheReceiveCallbackMeansNoCloseCallback) {
    state_.close_on_second_block = true;
    const int threads_before = thread_count();
    RawSocket peer;
    Connection *connection = open_with_waiting(&peer);
    ASSERT_NE(connection, nullptr);
    state_.let_first_block_end.open();
    ASSERT_TRUE(state_.closed_from_inside.wait());
    EXPECT_TRUE(peer.sees_close(kHangBoundMs));
    // The receiver thread ends by itself once the callback has returned.
    if (threads_before >= 0) {
        EXPECT_TRUE(threads_at_most(threads_before));
    }
    platform::sleep_ms(50);
    EXPECT_EQ(state_.closes.load(), 0) << "a close callback came after CloseConnection";
    EXPECT_EQ(state_.started_after_close.load(), 0);
    EXPECT_EQ(state_.blocks.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Waiting, ClientEnds,
    ::testing::Values(WaitingCase{"Data", Waiting::Data},
                      WaitingCase{"DataThenTheEnd", Waiting::DataThenEnd},
                      WaitingCase{"DataThenAnUrgentByte", Waiting::DataThenUrgentByte}),
    [](const ::testing::TestParamInfo<WaitingCase> &info) { return std::string(info.param.name); });

// A negative size is refused before the wait: with nothing to read, Receive does not first
// wait out its time-out (or for ever, without one) to fail then.
TEST(ClientReceive, ANegativeSizeIsRefusedWithoutTheWait) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    TcpListener listener;
    RawSocket peer;
    Connection *connection = connect_client(listener, &peer);
    ASSERT_NE(connection, nullptr);
    char buffer[16];
    int32_t size = -1;
    // Long, so that a Receive that waited it out shows against it on any machine.
    timeval timeout = {20, 0};
    const int64_t start = platform::monotonic_us();
    EXPECT_EQ(connection->Receive(buffer, &size, &timeout), -1);
    EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL));
    EXPECT_LT(elapsed_ms_since(start), 10000) << "the negative size was refused after the wait";
    EXPECT_EQ(size, 0);
    CloseConnection(connection);
}

// A size of 0: with data there, the 0-byte read is refused as an invalid argument (not taken
// for the peer's end) and reads nothing; with nothing there, the time-out passes first.
TEST(ClientReceive, ASizeOf0IsAnInvalidArgumentOnceDataIsThere) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    TcpListener listener;
    RawSocket peer;
    Connection *connection = connect_client(listener, &peer);
    ASSERT_NE(connection, nullptr);
    char buffer[16];
    int32_t size = 0;
    timeval timeout = milliseconds(300);
    const int64_t start = platform::monotonic_us();
    EXPECT_EQ(connection->Receive(buffer, &size, &timeout), -1);
    EXPECT_TRUE(velmor_timed_out()) << "with nothing there: " << velmor_last_error();
    EXPECT_GE(elapsed_ms_since(start), 250);

    ASSERT_TRUE(peer.send_all("x"));
    size = 0;
    timeout = milliseconds(2000);
    EXPECT_EQ(connection->Receive(buffer, &size, &timeout), -1);
    EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL));
    EXPECT_FALSE(velmor_peer_closed());
    EXPECT_EQ(size, 0);
    size = sizeof buffer;
    ASSERT_EQ(connection->Receive(buffer, &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "x");
    CloseConnection(connection);
}

// ---- services: a dropped queue, the session buffers --------------------------------------

enum class SessionEnd { CloseSession, ClientResets };

class DroppedQueues : public HookedServices<::testing::TestWithParam<SessionEnd>> {};

// Every round queues 8 MiB for a client and ends its session at once: the client gets no more
// than a beginning of it, and the queue's memory comes back, round after round.
TEST_P(DroppedQueues, GiveTheirMemoryBack) {
    const std::string reply = pattern(0, 8 << 20);
    std::atomic<uint32_t> posted_id{0};
    hooks.on_data = [&](Connection *item) {
        if (item->Post(reply.data(), static_cast<int32_t>(reply.size())) ==
            static_cast<int32_t>(reply.size()))
            posted_id.store(item->GetId());
        return 0;
    };
    std::atomic<int> closed{0};
    hooks.on_closed = [&](Connection *) { closed.fetch_add(1); };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);

    constexpr int kWarmUp = 3;
    constexpr int kRounds = 24;
    int64_t resident_after_warm_up = 0;
    for (int round = 0; round < kWarmUp + kRounds; ++round) {
        if (round == kWarmUp) resident_after_warm_up = resident_bytes();
        posted_id.store(0);
        RawSocket client = small_buffered_client(port);
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(client.send_all("go"));
        ASSERT_TRUE(wait_until([&] { return posted_id.load() != 0; })) << "round " << round;
        const std::string first = client.receive_exactly(4096, kHangBoundMs);
        ASSERT_EQ(first.size(), 4096u) << "round " << round;
        if (GetParam() == SessionEnd::CloseSession) {
            ASSERT_EQ(service_->CloseSession(posted_id.load()), 0) << "round " << round;
            bool ended = false;
            const std::string rest = client.receive_until_close(kHangBoundMs, &ended);
            EXPECT_TRUE(ended) << "round " << round;
            EXPECT_LT(first.size() + rest.size(), reply.size()) << "the queue went out all the same";
            EXPECT_TRUE(is_prefix(first + rest, reply)) << "round " << round;
        } else {
            client.abort();
            ASSERT_TRUE(wait_until([&] { return closed.load() == round + 1; })) << "round " << round;
        }
    }
    const int64_t resident_at_end = resident_bytes();
    if (VELMOR_PROMISES_RESIDENT_CHECK && resident_after_warm_up > 0) {
        // Kept queues would be 8 MiB a round, 192 MiB in all.
        EXPECT_LT(resident_at_end - resident_after_warm_up, int64_t{48} << 20)
            << "resident memory grew with every dropped queue";
    }
    finish();
}

INSTANTIATE_TEST_SUITE_P(Ends, DroppedQueues,
                         ::testing::Values(SessionEnd::CloseSession, SessionEnd::ClientResets),
                         [](const ::testing::TestParamInfo<SessionEnd> &info) {
                             return std::string(info.param == SessionEnd::CloseSession
                                                    ? "CloseSession"
                                                    : "ClientResets");
                         });

// A session ended while one of its items is still in the data callback: the queue is gone at
// once, so a Post the callback makes after the end fails as for a client that is gone (not as
// "no room"), and nothing more is queued for it.
TEST_P(DroppedQueues, APostAfterTheEndFails) {
    const std::string reply = pattern(0, 8 << 20);
    std::atomic<uint32_t> posted_id{0};
    Latch ended;
    std::atomic<int32_t> late_post{0};
    std::atomic<int> late_would_block{-1};
    Latch late_posted;
    hooks.on_data = [&](Connection *item) {
        item->Post(reply.data(), static_cast<int32_t>(reply.size()));
        posted_id.store(item->GetId());
        ended.wait(5000);
        late_post.store(item->Post("late", 4));
        late_would_block.store(velmor_send_would_block());
        late_posted.open();
        return 0;
    };
    std::atomic<int> closed{0};
    hooks.on_closed = [&](Connection *) { closed.fetch_add(1); };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);
    RawSocket client = small_buffered_client(port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.send_all("go"));
    ASSERT_TRUE(wait_until([&] { return posted_id.load() != 0; }));
    ASSERT_EQ(client.receive_exactly(4096, kHangBoundMs).size(), 4096u);
    if (GetParam() == SessionEnd::CloseSession) {
        EXPECT_EQ(service_->CloseSession(posted_id.load()), 0);
    } else {
        client.abort();
        EXPECT_TRUE(wait_until([&] { return closed.load() == 1; }));
    }
    ended.open();
    ASSERT_TRUE(late_posted.wait());
    EXPECT_EQ(late_post.load(), -1) << "a Post was queued for a session that had ended";
    EXPECT_EQ(late_would_block.load(), 0);
    finish();
}

class ServicePosts : public HookedServices<> {};

// A negative length to Post is refused, also on a session whose output waits in its queue:
// nothing is queued or sent for it, and the stream goes on whole.
TEST_F(ServicePosts, ANegativeLengthIsRefusedWhileOutputWaits) {
    const std::string reply = pattern(0, 1 << 20);
    std::atomic<int32_t> negative{0};
    std::atomic<int> negative_error{0};
    Latch posted;
    hooks.on_data = [&](Connection *item) {
        item->Post(reply.data(), static_cast<int32_t>(reply.size()));
        negative.store(item->Post("x", -1));
        negative_error.store(velmor_last_error());
        posted.open();
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket client = small_buffered_client(port);
    ASSERT_TRUE(client.send_all("go"));
    ASSERT_TRUE(posted.wait());
    EXPECT_EQ(negative.load(), -1);
    EXPECT_EQ(negative_error.load(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL));
    const std::string got = client.receive_exactly(reply.size(), kHangBoundMs);
    EXPECT_TRUE(got == reply) << "the stream is not the one block posted (" << got.size() << ")";
    EXPECT_EQ(client.receive(200), "");
    finish();
}

// Post on a datagram item sends the whole block as one datagram to its sender, and says so
// with the block's length (a count of what one send-to took would say less on a cut).
TEST_F(ServicePosts, OnADatagramItemAnswersItsSender) {
    std::atomic<int32_t> result{0};
    Latch posted;
    hooks.on_data = [&](Connection *item) {
        result.store(item->Post("answer", 6));
        posted.open();
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    ASSERT_EQ(send_datagram(sender, port, "question"), 8);
    ASSERT_TRUE(posted.wait());
    EXPECT_EQ(result.load(), 6);
    platform::Sender from;
    EXPECT_EQ(receive_datagram(sender, 5000, &from), "answer");
    finish();
}

// A session's closed callback comes once. Here its client finishes its stream while a reply
// still waits in the queue (the callback comes, the queue keeps going out), and then resets:
// the failed send of the rest ends the session without a second callback.
TEST_F(ServicePosts, AClientThatFinishesThenResetsGetsOneClosedCallback) {
    // Below the mark, so that the session is still read and its client's end is seen.
    const std::string reply = pattern(0, 200 * 1024);
    std::atomic<uint32_t> posted_id{0};
    hooks.on_data = [&](Connection *item) {
        item->Post(reply.data(), static_cast<int32_t>(reply.size()));
        posted_id.store(item->GetId());
        return 0;
    };
    std::atomic<int> closed{0};
    hooks.on_closed = [&](Connection *) { closed.fetch_add(1); };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);
    RawSocket client = small_buffered_client(port);
    ASSERT_TRUE(client.send_all("go"));
    ASSERT_TRUE(wait_until([&] { return posted_id.load() != 0; }));
    ASSERT_EQ(client.receive_exactly(4096, kHangBoundMs).size(), 4096u);
    platform::shutdown_send(client.get());
    ASSERT_TRUE(wait_until([&] { return closed.load() == 1; }));
    client.abort();
    platform::sleep_ms(300);  // the poll thread tries the rest of the queue, which fails
    EXPECT_EQ(closed.load(), 1) << "a second closed callback for the same session";
    finish();
}

// The buffer sizes the platform reports for a socket the test sets to 4096 bytes itself.
struct Buffers {
    int send = -1;
    int receive = -1;
};
Buffers buffers_of(Socket socket) {
    return {buffer_size(socket, platform::SocketOption::SendBuffer),
            buffer_size(socket, platform::SocketOption::ReceiveBuffer)};
}
Buffers reported_for_4096_bytes() {
    RawSocket socket(platform::open_stream_socket());
    platform::set_option(socket.get(), platform::SocketOption::SendBuffer, 4096);
    platform::set_option(socket.get(), platform::SocketOption::ReceiveBuffer, 4096);
    return buffers_of(socket.get());
}

class SessionBuffers : public HookedServices<::testing::TestWithParam<int32_t>> {};

// A service's sessions have 4096-byte send and receive buffers, from the accept callback on
// and in every item, in both stream modes.
TEST_P(SessionBuffers, Are4096BytesEach) {
    const Buffers expected = reported_for_4096_bytes();
    ASSERT_GT(expected.send, 0);
    ASSERT_GT(expected.receive, 0);
    Buffers at_accept;
    Buffers in_item;
    Latch delivered;
    hooks.on_accept = [&](Connection *session) {
        at_accept = buffers_of(session->GetSocket());
        return 1;
    };
    hooks.on_data = [&](Connection *item) {
        in_item = buffers_of(item->GetSocket());
        delivered.open();
        return 0;
    };
    const uint16_t port = begin_service(GetParam(), &service_, true);
    ASSERT_NE(port, 0);
    RawSocket client = connect_to(port);
    ASSERT_TRUE(client.send_all("hello"));
    ASSERT_TRUE(delivered.wait());
    EXPECT_EQ(at_accept.send, expected.send);
    EXPECT_EQ(at_accept.receive, expected.receive);
    EXPECT_EQ(in_item.send, expected.send);
    EXPECT_EQ(in_item.receive, expected.receive);
    finish();
}

// A client stream connection's socket has 4096-byte buffers too.
TEST(ClientBuffers, Are4096BytesEach) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    const Buffers expected = reported_for_4096_bytes();
    TcpListener listener;
    RawSocket peer;
    Connection *connection = connect_client(listener, &peer);
    ASSERT_NE(connection, nullptr);
    const Buffers client = buffers_of(connection->GetSocket());
    EXPECT_EQ(client.send, expected.send);
    EXPECT_EQ(client.receive, expected.receive);
    CloseConnection(connection);
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionBuffers,
                         ::testing::Values(SERVICE_STREAM, SERVICE_STREAM_ONCE),
                         [](const ::testing::TestParamInfo<int32_t> &info) {
                             return std::string(info.param == SERVICE_STREAM ? "Stream"
                                                                              : "StreamOnce");
                         });

}  // namespace
}  // namespace velmor::test
