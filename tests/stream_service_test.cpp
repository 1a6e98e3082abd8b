// Stream services through the public interface: admission, persistent sessions and
// single-read connections, against raw loopback clients.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

class StreamServices : public DeliveringServices<> {
protected:
    void SetUp() override {
        DeliveringServices::SetUp();
        // The id first, then the count: a test that sees the count reads the id it goes with.
        hooks.on_closed = [this](Connection *session) {
            last_closed_id_.store(session->GetId());
            closed_ids_.fetch_add(1);
        };
    }
    uint16_t begin(int32_t mode, bool with_accept = false) {
        port_ = begin_service(mode, &service_, with_accept, true);
        EXPECT_NE(port_, 0);
        return port_;
    }

    // Connects a client and waits until the service has admitted it.
    RawSocket admitted_client() {
        Connection *before = service_->FirstSession();
        RawSocket client = connect_to(port_);
        EXPECT_TRUE(client.valid());
        EXPECT_TRUE(wait_until([&] {
            Connection *first = service_->FirstSession();
            return first && first != before;
        }));
        return client;
    }

    uint32_t first_id() {
        Connection *first = service_->FirstSession();
        return first ? first->GetId() : 0;
    }

    uint16_t port_ = 0;
    std::atomic<int> closed_ids_{0};
    std::atomic<uint32_t> last_closed_id_{0};
};

TEST_F(StreamServices, AdmitsSessionsWithIdsAndPeerText) {
    begin(SERVICE_STREAM);
    EXPECT_EQ(service_->FirstSession(), nullptr);
    RawSocket first = admitted_client();
    const uint32_t first_session_id = first_id();
    EXPECT_GE(first_session_id, 1u);
    // 127.0.0.1 has a reverse name here ("localhost"): the text is still the address.
    EXPECT_STREQ(service_->FirstSession()->GetPeerName(), "127.0.0.1");
    RawSocket second = admitted_client();
    EXPECT_EQ(first_id(), first_session_id + 1);
    EXPECT_EQ(service_->FirstSession()->GetDataLength(), 0);
    // Sessions read through FirstSession are only used while they live: the service ends
    // before its clients close.
    finish();
}

// Clients from an address without a reverse name and from one with it, in quick turns: each
// session gets the text of its own address however recently the other was looked up.
TEST_F(StreamServices, PeerWithoutAReverseNameIsUnknownAndEachAddressKeepsItsText) {
    begin(SERVICE_STREAM);
    std::vector<RawSocket> clients;
    for (int turn = 0; turn < 4; ++turn) {
        const bool unnamed = turn % 2 == 0;
        Connection *before = service_->FirstSession();
        clients.push_back(connect_from(address_of_bytes(127, 0, 0, unnamed ? 2 : 1), port_));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_TRUE(wait_until([&] { return service_->FirstSession() != before; }));
        EXPECT_STREQ(service_->FirstSession()->GetPeerName(), unnamed ? "<<Unknown>>" : "127.0.0.1")
            << "turn " << turn;
    }
    finish();
}

TEST_F(StreamServices, AcceptCallbackRefusesAndUsesUpTheId) {
    std::atomic<int> calls{0};
    std::atomic<bool> refuse_next{false};
    Connection *first_during_callback = reinterpret_cast<Connection *>(1);
    hooks.on_accept = [&](Connection *session) -> int32_t {
        first_during_callback = service_->FirstSession();
        // The session is complete during the call: a greeting can be sent.
        session->Send("hi", 2);
        calls.fetch_add(1);
        return refuse_next.load() ? 0 : 1;
    };
    begin(SERVICE_STREAM, true);
    RawSocket admitted = admitted_client();
    const uint32_t admitted_id = first_id();
    Connection *const admitted_session = service_->FirstSession();
    EXPECT_EQ(admitted.receive_exactly(2, kHangBoundMs), "hi");

    refuse_next.store(true);
    RawSocket refused = connect_to(port_);
    ASSERT_TRUE(wait_until([&] { return calls.load() == 2; }));
    EXPECT_EQ(first_during_callback, admitted_session);  // not yet in the list during the call
    bool closed = false;
    EXPECT_EQ(refused.receive_until_close(kHangBoundMs, &closed), "hi");
    EXPECT_TRUE(closed);
    EXPECT_EQ(service_->FirstSession(), admitted_session);

    refuse_next.store(false);
    RawSocket third = admitted_client();
    EXPECT_EQ(first_id(), admitted_id + 2);
    EXPECT_EQ(closed_ids_.load(), 0);
    finish();
}

TEST_F(StreamServices, TwoServicesShareTheIdCounter) {
    begin(SERVICE_STREAM);
    Service *other = nullptr;
    const uint16_t other_port = begin_service(SERVICE_STREAM, &other);
    ASSERT_NE(other_port, 0);
    std::vector<RawSocket> clients;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; ++i) {
        const bool to_other = i % 2 == 1;
        Service *target = to_other ? other : service_;
        Connection *before = target->FirstSession();
        clients.push_back(connect_to(to_other ? other_port : port_));
        ASSERT_TRUE(wait_until([&] {
            Connection *first = target->FirstSession();
            return first && first != before;
        }));
        ids.push_back(target->FirstSession()->GetId());
    }
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
    FinishService(other);
    finish();
}

TEST_F(StreamServices, BlocksOfASessionArriveInStreamOrder) {
    // The first callback dawdles, so the blocks read meanwhile are delivered in one batch.
    hooks.on_data = [this](Connection *item) {
        if (deliveries_.size() == 0) platform::sleep_ms(100);
        deliveries_.add(describe(item));
        return 0;
    };
    begin(SERVICE_STREAM);
    RawSocket client = admitted_client();
    const uint32_t id = first_id();
    std::string message(40000, '\0');
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('A' + i % 53);
    ASSERT_TRUE(client.send_all(message));
    ASSERT_TRUE(wait_until([&] {
        std::size_t total = 0;
        for (const Delivery &delivery : deliveries_.all()) total += delivery.data.size();
        return total == message.size();
    }));
    std::string joined;
    for (const Delivery &delivery : deliveries_.all()) {
        EXPECT_LE(delivery.length, 4096);
        EXPECT_EQ(delivery.id, id);
        EXPECT_EQ(delivery.peer, "127.0.0.1");
        joined += delivery.data;
    }
    EXPECT_GE(deliveries_.size(), 10u);
    EXPECT_TRUE(joined == message) << "the blocks were delivered out of order";
    finish();
}

TEST_F(StreamServices, ItemAnswersTheClientAndTheSessionStays) {
    hooks.on_data = [this](Connection *item) {
        deliveries_.add(describe(item));
        std::string reply = "echo:" + std::string(item->GetData(), item->GetDataLength());
        item->Send(reply.data(), static_cast<int32_t>(reply.size()));
        return 0;
    };
    begin(SERVICE_STREAM);
    RawSocket client = admitted_client();
    for (const char *message : {"one", "two", "three"}) {
        ASSERT_TRUE(client.send_all(message));
        const std::string expected = std::string("echo:") + message;
        EXPECT_EQ(client.receive_exactly(expected.size(), kHangBoundMs), expected);
    }
    EXPECT_NE(service_->FirstSession(), nullptr);
    EXPECT_EQ(closed_ids_.load(), 0);
}

TEST_F(StreamServices, CloseSessionByTheItemsIdClosesTheClient) {
    std::atomic<int32_t> close_result{1};
    hooks.on_data = [&](Connection *item) {
        close_result.store(service_->CloseSession(item->GetId()));
        return 0;
    };
    begin(SERVICE_STREAM);
    RawSocket client = admitted_client();
    ASSERT_TRUE(client.send_all("bye"));
    EXPECT_TRUE(client.sees_close(kHangBoundMs));
    // The client sees the close from inside CloseSession, a moment before it returns.
    EXPECT_TRUE(wait_until([&] { return close_result.load() != 1; }));
    EXPECT_EQ(close_result.load(), 0);
    EXPECT_EQ(service_->FirstSession(), nullptr);
    EXPECT_EQ(closed_ids_.load(), 0);  // CloseSession reports no closed callback
    EXPECT_EQ(service_->CloseSession(last_closed_id_.load() + 12345), -1);
    finish();
}

TEST_F(StreamServices, CloseSessionFromAnotherThreadIsSeenAtOnce) {
    begin(SERVICE_STREAM);
    RawSocket client = admitted_client();
    platform::sleep_ms(50);  // the poll thread waits on the session's socket now
    ASSERT_EQ(service_->CloseSession(first_id()), 0);
    EXPECT_TRUE(client.sees_close(500));
}

TEST_F(StreamServices, EachEndedSessionHasOneClosedCallback) {
    begin(SERVICE_STREAM);
    RawSocket first = admitted_client();
    const uint32_t first_session = first_id();
    RawSocket second = admitted_client();
    first.reset();
    ASSERT_TRUE(wait_until([&] { return closed_ids_.load() == 1; }));
    EXPECT_EQ(last_closed_id_.load(), first_session);
    second.reset();
    ASSERT_TRUE(wait_until([&] { return closed_ids_.load() == 2; }));
    EXPECT_TRUE(wait_until([&] { return service_->FirstSession() == nullptr; }));
    // Finished, its poll thread joined: a second callback for either would have come by now.
    finish();
    EXPECT_EQ(closed_ids_.load(), 2);
}

TEST_F(StreamServices, UrgentDataEndsTheSession) {
    begin(SERVICE_STREAM);
    RawSocket client = admitted_client();
    ASSERT_EQ(send_urgent(client.get(), "!", 1), 1);
    EXPECT_TRUE(wait_until([&] { return closed_ids_.load() == 1; }));
    EXPECT_TRUE(client.sees_close(kHangBoundMs));
    EXPECT_EQ(service_->FirstSession(), nullptr);
}

TEST_F(StreamServices, SixtyFourSessionsFillTheSetAndTheNextWaits) {
    std::atomic<int> admitted{0};
    hooks.on_accept = [&](Connection *) {
        admitted.fetch_add(1);
        return 1;
    };
    const int handles_before = open_handle_count();
    begin(SERVICE_STREAM, true);
    std::vector<RawSocket> clients;
    for (int i = 0; i < 64; ++i) {
        // One at a time: a connect beyond the listen backlog would wait for the kernel's
        // retry of its handshake.
        clients.push_back(connect_to(port_));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_TRUE(wait_until([&] { return admitted.load() == i + 1; })) << i;
    }
    clients.push_back(connect_to(port_));  // taken by the kernel's backlog
    ASSERT_TRUE(clients.back().valid());
    // A block from a session after that connect is read in a cycle whose wait would have seen
    // the listener too, had it been in the set.
    ASSERT_TRUE(clients[63].send_all("after the 65th"));
    ASSERT_TRUE(deliveries_.wait_for(1));
    EXPECT_EQ(admitted.load(), 64);
    clients.front().reset();
    EXPECT_TRUE(wait_until([&] { return admitted.load() == 65; }));
    EXPECT_TRUE(wait_until([&] { return closed_ids_.load() == 1; }));

    // Finishing a full service is still prompt, and every client sees its close.
    SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    finish();
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(500))
        << "FinishService of a full service was slow; wake-ups came up to " << lateness.worst_ms()
        << " ms late";
    for (std::size_t i = 1; i < clients.size(); ++i) EXPECT_TRUE(clients[i].sees_close(kHangBoundMs)) << i;
    clients.clear();
    if (handles_before >= 0) {
        EXPECT_EQ(open_handle_count(), handles_before);
    }
}

// A closed callback may close another session: the one the poll thread's walk was to handle
// next, here. The walk must go on past it, not through it.
TEST_F(StreamServices, ClosedCallbackMayCloseTheSessionTheWalkHandlesNext) {
    std::atomic<uint32_t> last_admitted{0};
    std::atomic<uint32_t> older_id{0};
    std::atomic<uint32_t> newer_id{0};
    std::atomic<int> closed{0};
    std::atomic<int32_t> close_result{1};
    // Set before the service runs: its threads read the hooks.
    hooks.on_accept = [&](Connection *session) {
        last_admitted.store(session->GetId());
        return 1;
    };
    // Counted after the call returns: the test reads its result once it sees the count.
    hooks.on_closed = [&](Connection *session) {
        if (session->GetId() == newer_id.load())
            close_result.store(service_->CloseSession(older_id.load()));
        closed.fetch_add(1);
    };
    begin(SERVICE_STREAM, true);
    RawSocket older = admitted_client();
    older_id.store(last_admitted.load());
    RawSocket newer = admitted_client();  // at the head of the list: the walk's first
    newer_id.store(last_admitted.load());
    newer.reset();
    ASSERT_TRUE(wait_until([&] { return closed.load() >= 1; }));
    EXPECT_EQ(close_result.load(), 0);
    EXPECT_TRUE(older.sees_close(kHangBoundMs));
    EXPECT_TRUE(wait_until([&] { return service_->FirstSession() == nullptr; }));
    // Finished, its poll thread joined: a callback for the older session would have come.
    finish();
    EXPECT_EQ(closed.load(), 1);  // CloseSession runs no closed callback
}

TEST_F(StreamServices, ItemThatOutlivesItsSessionNeverReachesALaterClient) {
    VELMOR_NEEDS_DISPATCHER_THREAD();
    Latch entered;
    Latch go_on;
    std::atomic<int32_t> late_send{0};
    std::atomic<velmor_socket> late_socket{VELMOR_NO_SOCKET};
    hooks.on_data = [&](Connection *item) {
        entered.open();
        go_on.wait(10000);
        late_send.store(item->Send("leak", 4));
        late_socket.store(item->GetSocket());
        return 0;
    };
    begin(SERVICE_STREAM);
    RawSocket first = admitted_client();
    ASSERT_TRUE(first.send_all("a"));
    ASSERT_TRUE(entered.wait());
    // The session ends (a reset) while its item is still in the callback...
    first.abort();
    ASSERT_TRUE(wait_until([&] { return closed_ids_.load() == 1; }));
    // ...and a new client is admitted, which would get the freed handle number.
    RawSocket second = admitted_client();
    const velmor_socket second_socket = service_->FirstSession()->GetSocket();
    go_on.open();
    ASSERT_TRUE(wait_until([&] { return late_socket.load() != VELMOR_NO_SOCKET; }));
    EXPECT_EQ(late_send.load(), -1);
    EXPECT_NE(late_socket.load(), second_socket);
    EXPECT_EQ(second.receive(300), "");
    finish();
}

// velmor_send_would_block tells, right after a Send that failed, a socket that only had no
// room (a client that does not read fills a session's buffers) from a peer that is gone.
TEST_F(StreamServices, SendWouldBlockTellsAFullSocketFromAPeerGone) {
    VELMOR_NEEDS_DISPATCHER_THREAD();
    std::atomic<int> no_room{-1};
    std::atomic<int> peer_gone{-1};
    Latch in_callback;
    Latch go_on;
    hooks.on_data = [&](Connection *item) {
        const std::string data(item->GetData(), static_cast<std::size_t>(item->GetDataLength()));
        if (data == "fill") {
            const std::string block(4096, 'f');
            int32_t sent = 0;
            for (int i = 0; i < 10000 && sent >= 0; ++i) sent = item->Send(block.data(), 4096);
            no_room.store(sent == -1 ? velmor_send_would_block() : -2);
        } else if (data == "gone") {
            in_callback.open();
            go_on.wait(10000);
            peer_gone.store(item->Send("x", 1) == -1 ? velmor_send_would_block() : -2);
        }
        return 0;
    };
    begin(SERVICE_STREAM);
    RawSocket never_reads = admitted_client();
    ASSERT_TRUE(never_reads.send_all("fill"));
    ASSERT_TRUE(wait_until([&] { return no_room.load() != -1; }));
    EXPECT_EQ(no_room.load(), 1) << "a full socket (-2: every send went out)";

    RawSocket leaves = admitted_client();
    ASSERT_TRUE(leaves.send_all("gone"));
    ASSERT_TRUE(in_callback.wait());
    leaves.abort();
    ASSERT_TRUE(wait_until([&] { return closed_ids_.load() == 1; }));  // its session ended
    go_on.open();
    ASSERT_TRUE(wait_until([&] { return peer_gone.load() != -1; }));
    EXPECT_EQ(peer_gone.load(), 0) << "a peer gone (-2: the send went out)";
    finish();
}

// A client that gets its reply but never closes is closed when its lingering close runs out
// (2 s), not at the end of a longer wait.
TEST_F(StreamServices, SingleReadClientThatNeverClosesIsClosedWhenItsLingerRunsOut) {
    hooks.on_data = [](Connection *item) {
        item->Send("reply", 5);
        return 0;
    };
    begin(SERVICE_STREAM_ONCE);
    const int handles_before = open_handle_count();
    if (handles_before < 0) GTEST_SKIP() << "open handles cannot be counted here";
    RawSocket client = connect_to(port_);
    ASSERT_TRUE(client.send_all("request"));
    EXPECT_EQ(client.receive_exactly(5, kHangBoundMs), "reply");
    SchedulerLateness lateness;
    const int64_t replied = platform::monotonic_us();
    // Left open: the client's own socket.
    ASSERT_TRUE(wait_until([&] { return open_handle_count() == handles_before + 1; }));
    EXPECT_GT(elapsed_ms_since(replied), 1500);
    EXPECT_LT(elapsed_ms_since(replied), lateness.widen(2700))
        << "the session's socket was held long after its linger; wake-ups came up to "
        << lateness.worst_ms() << " ms late";
}

TEST_F(StreamServices, SingleReadRepliesBeforeTheClose) {
    hooks.on_data = [this](Connection *item) {
        deliveries_.add(describe(item));
        item->Send("reply", 5);
        return 0;
    };
    begin(SERVICE_STREAM_ONCE);
    RawSocket client = connect_to(port_);
    ASSERT_TRUE(client.send_all("request"));
    bool closed = false;
    EXPECT_EQ(client.receive_until_close(kHangBoundMs, &closed), "reply");
    EXPECT_TRUE(closed);
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_.all()[0].data, "request");
    EXPECT_GE(deliveries_.all()[0].id, 1u);
    EXPECT_EQ(closed_ids_.load(), 0);  // single-read services never call it
}

TEST_F(StreamServices, SingleReadReplyArrivesAfterALargeRequest) {
    const std::string reply(3000, 'r');
    hooks.on_data = [&](Connection *item) {
        deliveries_.add(describe(item));
        item->Send(reply.data(), static_cast<int32_t>(reply.size()));
        return 0;
    };
    begin(SERVICE_STREAM_ONCE);
    RawSocket client = connect_to(port_);
    // More than one read takes: the rest stays unread when the service closes.
    ASSERT_TRUE(client.send_all(std::string(10000, 'q')));
    platform::sleep_ms(200);
    bool closed = false;
    EXPECT_EQ(client.receive_until_close(kHangBoundMs, &closed), reply);
    EXPECT_TRUE(closed);
    finish();
}

TEST_F(StreamServices, SingleReadReadsOnceOnly) {
    VELMOR_NEEDS_DISPATCHER_THREAD();
    Latch entered;
    Latch go_on;
    hooks.on_data = [&](Connection *item) {
        deliveries_.add(describe(item));
        entered.open();
        go_on.wait(10000);
        return 0;
    };
    begin(SERVICE_STREAM_ONCE);
    RawSocket client = connect_to(port_);
    ASSERT_TRUE(client.send_all("first"));
    ASSERT_TRUE(entered.wait());
    ASSERT_TRUE(client.send_all("second"));
    // A later client's request, read (its connection leaves the list for delivery) while the
    // first item is still in the callback: the poll thread has had its chance to read
    // "second" as well.
    RawSocket marker = connect_to(port_);
    ASSERT_TRUE(wait_until([&] { return service_->FirstSession() != nullptr; }));
    ASSERT_TRUE(marker.send_all("marker"));
    ASSERT_TRUE(wait_until([&] { return service_->FirstSession() == nullptr; }));
    go_on.open();
    EXPECT_TRUE(client.sees_close(kHangBoundMs));
    ASSERT_TRUE(deliveries_.wait_for(2));
    // Finished: nothing more can be delivered.
    finish();
    ASSERT_EQ(deliveries_.size(), 2u);
    EXPECT_EQ(deliveries_.all()[0].data, "first");
    EXPECT_EQ(deliveries_.all()[1].data, "marker");
}

TEST_F(StreamServices, SingleReadUrgentDataNeitherSpinsNorEndsTheConnection) {
    begin(SERVICE_STREAM_ONCE);
    RawSocket client = connect_to(port_);
    ASSERT_TRUE(wait_until([&] { return service_->FirstSession() != nullptr; }));
    ASSERT_EQ(send_urgent(client.get(), "!", 1), 1);
    // Urgent data alone is not acted on; the poll thread must not spin on it meanwhile.
    const int64_t cpu_before = process_cpu_ms();
    platform::sleep_ms(500);
    EXPECT_LT(process_cpu_ms() - cpu_before, 250);
    EXPECT_NE(service_->FirstSession(), nullptr);
    ASSERT_TRUE(client.send_all("request"));
    ASSERT_TRUE(deliveries_.wait_for(1));
    EXPECT_EQ(deliveries_.all()[0].data, "request");
    EXPECT_TRUE(client.sees_close(kHangBoundMs));
}

TEST_F(StreamServices, SingleReadClientThatNeverSendsStaysUntilTheStop) {
    begin(SERVICE_STREAM_ONCE);
    RawSocket client = connect_to(port_);
    ASSERT_TRUE(wait_until([&] { return service_->FirstSession() != nullptr; }));
    EXPECT_EQ(client.receive(300), "");
    EXPECT_NE(service_->FirstSession(), nullptr);
    finish();
    EXPECT_TRUE(client.sees_close(kHangBoundMs));
    EXPECT_EQ(deliveries_.size(), 0u);
}

}  // namespace
}  // namespace velmor::test
