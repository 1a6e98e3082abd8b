// Calls an application makes on a service from inside that service's callbacks, and the order
// in which a session's callbacks come: what used to hang or free twice, and per-session state
// kept right although the closed callback may come before a session's last items.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

// A call that used to hang must fail the test, not hang the suite: past the bound the process
// ends at once (its service's threads would never let it end otherwise).
void expect_or_end_process(const std::function<bool()> &condition, const char *what) {
    if (wait_until(condition, 10000)) return;
    std::fprintf(stderr, "FAILED: %s did not happen within 10 s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

enum class Inside { Data, Accept, Closed, Drained };

// The drained callback is set after BeginService, through a plain function like the others.
std::function<void(Connection *)> on_drained;
void hook_drained(Connection *ended) {
    if (on_drained) on_drained(ended);
}

struct FinishCase {
    const char *what;
    int32_t mode;
    Inside callback;
};

class FinishFromInside : public HookedServices<::testing::TestWithParam<FinishCase>> {};

// Makes the service call the callback under test: a datagram, or a client that connects,
// sends and closes.
void provoke(int32_t mode, uint16_t port, std::vector<RawSocket> *clients) {
    if (mode == SERVICE_DATAGRAM) {
        RawSocket sender = bound_datagram_socket();
        for (int i = 0; i < 3; ++i) send_datagram(sender, port, "datagram");
        return;
    }
    for (int i = 0; i < 3; ++i) {
        RawSocket client = connect_to(port);
        client.send("request");
        if (mode == SERVICE_STREAM) platform::shutdown_send(client.get());
        clients->push_back(std::move(client));
    }
}

TEST_P(FinishFromInside, ReturnsAndTheServiceEndsOnceItsCallbackReturned) {
    const FinishCase &row = GetParam();
    const int starts_before = socket_layer_starts();
    const int threads_before = thread_count();
    std::atomic<Service *> service{nullptr};
    std::atomic<int> calls{0};
    Latch returned;
    auto finish_inside = [&](Connection *) {
        // Every callback counts itself: after the first one no callback may start.
        if (calls.fetch_add(1) == 0) {
            while (!service.load()) platform::sleep_ms(1);
            FinishService(service.load());
            returned.open();
        }
    };
    hooks.on_data = [&](Connection *item) {
        if (row.callback == Inside::Data) finish_inside(item);
        return 0;
    };
    hooks.on_accept = [&](Connection *session) {
        if (row.callback == Inside::Accept) finish_inside(session);
        return 1;
    };
    hooks.on_closed = [&](Connection *session) {
        if (row.callback == Inside::Closed) finish_inside(session);
    };
    on_drained = [&](Connection *ended) {
        if (row.callback == Inside::Drained) finish_inside(ended);
    };
    Service *begun = nullptr;
    const uint16_t port = begin_service(row.mode, &begun, true, row.mode == SERVICE_STREAM);
    ASSERT_NE(port, 0);
    if (row.mode == SERVICE_STREAM) {
        ASSERT_EQ(begun->SetDrainedCallback(&hook_drained), 0);
    }
    service.store(begun);
    std::vector<RawSocket> clients;
    provoke(row.mode, port, &clients);

    expect_or_end_process([&] { return returned.is_open(); },
                          "a return from FinishService in a callback");
    // The service's threads end and free it: its start of the socket layer ends with it.
    // (Counting the starts ends them all for a moment, which would reset the sockets of a
    // service still ending on Windows: so the threads first.)
    if (threads_before >= 0) {
        EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }));
    }
    EXPECT_TRUE(wait_until([&] { return socket_layer_starts() == starts_before; }))
        << "starts " << socket_layer_starts() << ", before the service " << starts_before;
    // The other datagrams or clients came before the service ended: none had a callback.
    EXPECT_EQ(calls.load(), 1);
    on_drained = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    EachCallback, FinishFromInside,
    ::testing::Values(FinishCase{"DatagramData", SERVICE_DATAGRAM, Inside::Data},
                      FinishCase{"StreamData", SERVICE_STREAM, Inside::Data},
                      FinishCase{"SingleReadData", SERVICE_STREAM_ONCE, Inside::Data},
                      FinishCase{"StreamAccept", SERVICE_STREAM, Inside::Accept},
                      FinishCase{"SingleReadAccept", SERVICE_STREAM_ONCE, Inside::Accept},
                      FinishCase{"StreamClosed", SERVICE_STREAM, Inside::Closed},
                      FinishCase{"StreamDrained", SERVICE_STREAM, Inside::Drained}),
    [](const ::testing::TestParamInfo<FinishCase> &info) { return info.param.what; });

class SessionCallbacks : public HookedServices<> {};

TEST_F(SessionCallbacks, CloseSessionOnItsOwnSessionInTheClosedCallbackChangesNothing) {
    std::atomic<int32_t> own_close = 0;
    std::atomic<int> own_close_code = 0;
    std::atomic<int> closed = 0;
    hooks.on_closed = [&](Connection *session) {
        own_close.store(service_->CloseSession(session->GetId()));
        own_close_code.store(velmor_last_error());
        // The session is still whole: its peer text and id read as before.
        if (session->GetPeerName()[0] != '\0' && session->GetId() != 0) closed.fetch_add(1);
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);
    for (int round = 0; round < 3; ++round) {
        RawSocket client = connect_to(port);
        ASSERT_TRUE(wait_until([&] { return service_->FirstSession() != nullptr; }));
        client.reset();
        expect_or_end_process([&] { return closed.load() == round + 1; },
                              "a return from CloseSession in the closed callback");
        EXPECT_EQ(own_close.load(), -1);
        EXPECT_EQ(own_close_code.load(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL));
        EXPECT_TRUE(wait_until([&] { return service_->FirstSession() == nullptr; }));
    }
}

TEST_F(SessionCallbacks, DrainedCallbackExistsOnlyWhereSessionsOutliveTheirItems) {
    const struct {
        int32_t mode;
        int32_t result;
    } rows[] = {{SERVICE_DATAGRAM, -1}, {SERVICE_STREAM, 0}, {SERVICE_STREAM_ONCE, -1}};
    for (const auto &row : rows) {
        ASSERT_NE(begin_service(row.mode, &service_), 0);
        EXPECT_EQ(service_->SetDrainedCallback(&hook_closed), row.result) << "mode " << row.mode;
        if (row.result == -1) {
            EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL))
                << "mode " << row.mode;
        }
        EXPECT_EQ(service_->SetDrainedCallback(nullptr), row.result) << "mode " << row.mode;
        finish();
    }
}

// State kept per session by the data callback and dropped by the drained callback, both on the
// dispatcher thread: nothing to lock, and nothing left over.
struct PerSessionState {
    std::map<uint32_t, std::string> received;  // dispatcher thread only
    std::set<uint32_t> drained;                // dispatcher thread only
    std::atomic<int> drained_count{0};
    std::atomic<int> made_again{0};
    std::atomic<int> drained_twice{0};
    std::atomic<int> closed_before_last_item{0};
    std::atomic<int> closed{0};
};

PerSessionState *state = nullptr;
std::set<uint32_t> closed_ids;  // under closed_lock
platform::Lock closed_lock;

void drop_state(Connection *ended) {
    if (ended->GetData() != nullptr || ended->GetDataLength() != 0 ||
        ended->GetSocket() != VELMOR_NO_SOCKET)
        state->made_again.fetch_add(1);
    state->received.erase(ended->GetId());
    if (!state->drained.insert(ended->GetId()).second) state->drained_twice.fetch_add(1);
    state->drained_count.fetch_add(1);
}

TEST_F(SessionCallbacks, StateKeptPerSessionIsDroppedOnceAfterItsLastItem) {
    PerSessionState kept;
    state = &kept;
    closed_ids.clear();
    hooks.on_data = [&](Connection *item) {
        const uint32_t id = item->GetId();
        if (kept.drained.count(id)) kept.made_again.fetch_add(1);
        {
            platform::LockGuard guard(closed_lock);
            if (closed_ids.count(id)) kept.closed_before_last_item.fetch_add(1);
        }
        kept.received[id].append(item->GetData(), static_cast<std::size_t>(item->GetDataLength()));
        item->Send(item->GetData(), item->GetDataLength());
        return 0;
    };
    hooks.on_closed = [&](Connection *session) {
        platform::LockGuard guard(closed_lock);
        closed_ids.insert(session->GetId());
        kept.closed.fetch_add(1);
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetDrainedCallback(&drop_state), 0);

    // Clients that write, half-close and read their echo until the close: the service sees
    // each one's end right behind its last block.
    constexpr int kClients = 1000;
    constexpr int kAtOnce = 50;
    int echoed = 0;
    for (int first = 0; first < kClients; first += kAtOnce) {
        std::vector<RawSocket> clients;
        for (int i = 0; i < kAtOnce; ++i) {
            RawSocket client = connect_to(port);
            ASSERT_TRUE(client.valid());
            ASSERT_TRUE(client.send_all("one request, then the end"));
            platform::shutdown_send(client.get());
            clients.push_back(std::move(client));
        }
        for (RawSocket &client : clients) {
            bool closed = false;
            if (client.receive_until_close(kHangBoundMs, &closed) == "one request, then the end" && closed)
                ++echoed;
        }
    }
    EXPECT_EQ(echoed, kClients);
    ASSERT_TRUE(wait_until([&] { return kept.drained_count.load() == kClients; }, 20000))
        << kept.drained_count.load() << " of " << kClients << " sessions drained";
    finish();  // the dispatcher is gone: its state may be read here
    EXPECT_TRUE(kept.received.empty()) << kept.received.size() << " sessions' state left over";
    EXPECT_EQ(kept.made_again.load(), 0);
    EXPECT_EQ(kept.drained_twice.load(), 0);
    EXPECT_EQ(kept.closed.load(), kClients);
    std::printf("closed callback before a session's last item: %d of %d sessions\n",
                kept.closed_before_last_item.load(), kClients);
    state = nullptr;
}

TEST_F(SessionCallbacks, DrainedCallbackReportsSessionsClosedByTheApplication) {
    PerSessionState kept;
    state = &kept;
    std::atomic<uint32_t> id{0};
    hooks.on_data = [&](Connection *item) {
        id.store(item->GetId());
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetDrainedCallback(&drop_state), 0);
    RawSocket client = connect_to(port);
    ASSERT_TRUE(client.send_all("hello"));
    ASSERT_TRUE(wait_until([&] { return id.load() != 0; }));
    ASSERT_EQ(service_->CloseSession(id.load()), 0);
    ASSERT_TRUE(wait_until([&] { return kept.drained_count.load() == 1; }));
    EXPECT_TRUE(client.sees_close(kHangBoundMs));
    finish();
    EXPECT_EQ(kept.drained.count(id.load()), 1u);
    state = nullptr;
}

// An item whose callback connects it to another server leaves the rest of its batch as it
// was: the items queued behind it are still delivered, and freed.
TEST_F(SessionCallbacks, AnItemConnectedElsewhereInItsCallbackLosesNoItemBehindIt) {
    VELMOR_NEEDS_DISPATCHER_THREAD();
    TcpListener elsewhere;
    Deliveries delivered;
    Latch first_inside;
    Latch rest_sent;
    std::atomic<int32_t> connected{-2};
    hooks.on_data = [&](Connection *item) {
        const Delivery seen = describe(item);
        delivered.add(seen);
        if (seen.data == "first") {
            // The blocks behind it are read while this one is delivered: they come as one
            // batch.
            first_inside.open();
            rest_sent.wait();
        } else if (seen.data == "second") {
            connected.store(item->Connect(kLoopback, elsewhere.port()));
        }
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket client = connect_to(port);
    ASSERT_TRUE(client.send_all("first"));
    ASSERT_TRUE(first_inside.wait());
    // Apart, so that the poll thread reads each as an item of its own.
    for (const char *block : {"second", "third", "fourth"}) {
        ASSERT_TRUE(client.send_all(block));
        platform::sleep_ms(50);
    }
    platform::sleep_ms(100);
    rest_sent.open();
    EXPECT_TRUE(delivered.wait_for(4, 5000)) << delivered.size() << " of 4 blocks delivered";
    EXPECT_EQ(connected.load(), 0);
    std::vector<std::string> blocks;
    for (const Delivery &delivery : delivered.all()) blocks.push_back(delivery.data);
    EXPECT_EQ(blocks, (std::vector<std::string>{"first", "second", "third", "fourth"}));
    finish();
}

// A session that the application connects to another server (here from the accept callback
// of a later client, on the poll thread) is the application's connection from then on: the
// service reads it no more (reading it, it used to crash), and CloseSession still ends it.
TEST_F(SessionCallbacks, ASessionConnectedElsewhereIsNoLongerReadByItsService) {
    TcpListener elsewhere;
    Deliveries delivered;
    std::atomic<uint32_t> first_id{0};
    std::atomic<int32_t> connected{-2};
    hooks.on_data = [&](Connection *item) {
        delivered.add(describe(item));
        return 0;
    };
    hooks.on_accept = [&](Connection *session) {
        if (first_id.load() == 0) {
            first_id.store(session->GetId());
            return 1;
        }
        Connection *first = service_->FirstSession();
        if (first && first->GetId() == first_id.load())
            connected.store(first->Connect(kLoopback, elsewhere.port()));
        return 1;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true);
    ASSERT_NE(port, 0);
    RawSocket first_client = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return first_id.load() != 0 && service_->FirstSession(); }));
    RawSocket second_client = connect_to(port);
    RawSocket server_elsewhere = elsewhere.accept();
    ASSERT_TRUE(server_elsewhere.valid());
    ASSERT_TRUE(wait_until([&] { return connected.load() != -2; }));
    ASSERT_EQ(connected.load(), 0);

    ASSERT_TRUE(server_elsewhere.send_all("from elsewhere"));
    platform::sleep_ms(100);
    ASSERT_TRUE(second_client.send_all("second"));
    ASSERT_TRUE(delivered.wait_for(1));
    platform::sleep_ms(100);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered.all()[0].data, "second");

    EXPECT_EQ(service_->CloseSession(first_id.load()), 0);
    EXPECT_TRUE(server_elsewhere.sees_close(kHangBoundMs));
    finish();
}

}  // namespace
}  // namespace velmor::test
